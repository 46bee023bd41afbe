#pragma once
// What the title sessions start of the debug surface on the Game's own endpoint and report state:
// the debug endpoint with its mailbox and the bug reports. Starting either installs its work into
// the Game's state, so the field turns and the presenters reach it from then on.

#include <string>

class Core;
class DbgServer;

namespace psx::debug {

class BugReportSession;

// Installs the endpoint's service and opens the endpoint for this run when KESTRUN_DEBUG_SERVER
// names a port.
void startEndpoint(DbgServer& server);
// Installs the endpoint's service and takes the process-wide endpoint when it is free or already
// the server's.
bool claimEndpoint(DbgServer& server);
// Stops the endpoint's server and frees its port, for a process that is ending: nothing it starts
// afterwards (an error box's process, say) holds the port, and the next run binds it at once.
void closeEndpoint();
// One idle beat for a caller that holds the game thread itself: host input, a repaint, the
// mailbox, then 15 ms of sleep.
void idleFrame(DbgServer& server, Core& core);
// Runs one line, the endpoint's own verbs first; every reply line ends with a line feed.
void runCommand(DbgServer& server, Core& core, const char* line, std::string& reply);

// Installs the bug reports' work for the run.
void startBugReports(BugReportSession& session);

}  // namespace psx::debug
