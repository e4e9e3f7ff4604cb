/* Stand-in for the device platform's logging set-up. */
#ifndef NRVLOG_H
#define NRVLOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sends every GLib log message of the process, of every level, to standard
 * output, one line per message. When standard output is the journal's stream
 * each line carries its syslog priority. */
__attribute__((visibility("default"))) void nrv_log_stdout(void);

#ifdef __cplusplus
}
#endif

#endif
