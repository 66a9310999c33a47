// The service library's start and end, run by the program's library start and exit step: the
// configuration record's built-in values before any option or file is read, and the teardown of
// what the library made for the whole process.
#pragma once

// Resets the process-wide configuration record to its built-in values (see qvsd_conf_init); the
// request field policies are constant tables and need no building. Logs "==>" (verb). 0.
int libqvsd_init();
// The library's end, after qvsd_stop_server: the TLS server configuration was freed by that
// stop. The configuration record and its user table stay until the process ends: a connection
// thread that the stop had to leave behind may still read them and its rights record. Safe to
// call more than once.
void libqvsd_exit();
