<?php
// zorvcron's configuration: the front end's database and the daemon's port.
// Only lines of the exact shape $key='value'; at the start of a line count.
// Give the values of the front end's own config.inc.php.
$dbhost='localhost';
$dbuser='zorv';
$dbpw='';
$dbname='zorv';
$zorvcronport='44444';
$charset='utf8';
// Addresses besides loopback that may give front-end commands (comma-separated).
//$zorvcron_trusted='192.0.2.10';
// The service's pid file: zorvcron.service expects it here.
$zorvcron_pidfile='/run/zorvcron/zorvcron.pid';
?>
