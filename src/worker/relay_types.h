#pragma once
// A relay registered by a front-end program with "START".
#include <ctime>
#include <netinet/in.h>

struct phplist {
    sockaddr_in src{};   // the registering program
    sockaddr_in dst{};   // the endpoint named in START
    int messageid = 0;
    time_t last = 0;
};
