// The account one run keeps of what its extractions used. Every extraction
// of a run is a kit process of its own, started through the command
// interpreter, so the account must outlive each of them and reach all: it is
// a small anonymous file (memfd) that the run makes at its start and its
// children inherit, named to them by VOK_RUN_ACCOUNT ("<fd>:<inode>"). It
// lives on no file system, so a scratch drive without extended attributes,
// locks or inodes to spare still keeps it, and it dies with the run's last
// process: nothing is left to sweep. Changes are made under a lock, so two
// processes of one run never lose a charge.
#pragma once
#include <functional>
#include <string>

namespace host {

// Makes a fresh, empty account for this process and the children it starts
// (`children_share`: else it stays this process's own). Any account it
// inherited is dropped. False when the host can make none.
bool run_account_begin(bool children_share);
// Drops an inherited account: children started from now on get none.
void run_account_forget();
// True when this process has an account (inherited or begun).
bool run_account_held();
// Under the account's lock: `edit` gets the record ("" in a fresh account)
// and may change it. False when there is no account or it cannot be read or
// written.
bool run_account_change(const std::function<void(std::string* record)>& edit);

}  // namespace host
