#pragma once
// Relay of datagrams between a front-end program and its peer, keyed by message id.
#include <list>
#include <string_view>
#include <netinet/in.h>

struct worker;
struct phplist;

int start_phplist(worker& w, const sockaddr_in& sender, int messageid, const char* address, uint16_t port);
int do_phplist(worker& w, const sockaddr_in& sender, int messageid, std::string_view bytes);
std::list<phplist>::iterator del_phplist(worker& w, std::list<phplist>::iterator entry);
// Removes the entries idle for more than 1200 seconds.
void expire_phplist(worker& w);
