<?php
// send_mail.php RECIPIENT SUBJECT BODY
//
// Front-end script that zorvcron starts in the background, from its working
// directory, to mail a gateway report or a forwarded SMS. The text goes out
// as plain UTF-8 through PHP's mail(), that is through the sendmail_path
// command of php.ini. Exit status: 0 when mail() took the message, 1 when it
// refused it, 2 on a wrong call. The daemon reads neither status nor output.
if ($argc !== 4) {
    fwrite(STDERR, "usage: php send_mail.php recipient subject body\n");
    exit(2);
}
[, $to, $subject, $body] = $argv;
if (preg_match('/[^\x20-\x7e]/', $subject)) {
    $subject = '=?UTF-8?B?' . base64_encode($subject) . '?=';
}
$headers = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8";
exit(mail($to, $subject, $body, $headers) ? 0 : 1);
