#pragma once

class AttachedProcess;

// Operations on a game client's process whose behaviour depends on the
// operating system, in the form they take on this one.

// Asks a game client to end (SIGTERM). A null process is ignored.
void closeProcessNicely(AttachedProcess* process);

// Bringing another application's window to the front is left to the
// window manager.
void switchToProcess(AttachedProcess* process);
