// Road tellers — what one line of each journal and log of the road tells
// in the account (Account.h): "" for a line that tells nothing worth a line.
#pragma once

#include "Account.h"

namespace Road {

// The installer's log: its stages, what it did with the agent, the launch
// and its errors (the extraction's file-by-file lines and the patch
// service's exchanges stay in the log).
Account::Teller InstallerLogTeller();
// The stand-in agent's journal: its start, port, operations and launches,
// and each request, repeats of the same request (the install's progress
// polls) told once.
Account::Teller AgentJournalTeller();
// The stand-in client's journal: its start with its command line, its end.
Account::Teller ClientJournalTeller();
// A collector's journal: each request it received, as the message type and
// step (BI) or the page the hit counts (web analytics).
Account::Teller CollectorTeller();

}  // namespace Road
