<?php
// dopost.php URL GATEWAY NUMBER TEXT
//
// Front-end script that zorvcron starts in the background, from its working
// directory, to forward a received SMS over HTTP. It posts the form fields
// "name" (the gateway), "number" (the sender) and "text" (the message), UTF-8,
// as application/x-www-form-urlencoded to URL; only http and https URLs are
// taken. Exit status: 0 on a 2xx answer, 1 otherwise, 2 on a wrong call. The
// daemon reads neither status nor output.
if ($argc !== 5) {
    fwrite(STDERR, "usage: php dopost.php url gateway number text\n");
    exit(2);
}
[, $url, $name, $number, $text] = $argv;
$scheme = strtolower((string) parse_url($url, PHP_URL_SCHEME));
if ($scheme !== 'http' && $scheme !== 'https') {
    fwrite(STDERR, "dopost.php: not an http or https URL\n");
    exit(2);
}
$context = stream_context_create(['http' => [
    'method' => 'POST',
    'header' => "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n",
    'content' => http_build_query(['name' => $name, 'number' => $number, 'text' => $text]),
    'timeout' => 20,
    'follow_location' => 0,
    'ignore_errors' => true,
]]);
$answer = @file_get_contents($url, false, $context);
$status = isset($http_response_header[0]) ? (int) (explode(' ', $http_response_header[0])[1] ?? 0) : 0;
exit($answer !== false && $status >= 200 && $status < 300 ? 0 : 1);
