// Start of the logger's outside sinks: the text or pcap log file, the syslog server, the record
// collector and the binary record writer. They sit above the logger's core, the OS layer and the
// record libraries, and reach the core only through the operation tables registered here.
#pragma once

// Registers the sinks' operation tables with the logger's core; until then the log file, syslog
// and collector control codes fail and no binary record is built. Repeating it is harmless. 0.
int log_sinks_start();
