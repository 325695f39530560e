#pragma once
// The command dispatch: matches a call's name against the vocabulary and hands the call
// to its wrapper. Synchronous commands run on the calling thread and have answered when
// this returns; asynchronous ones run as a task on the runtime.
#include <string>

#include "ipc/command_call.hpp"

namespace mavelin::ipc {

// True when the name is a registered command (the call now belongs to it); false when it
// is not, in which case the call is left unanswered for the shell to reject.
bool dispatch(Call&& call);

// The shell's rejection text for an unknown command.
std::string not_found_text(std::string_view name);

// Dispatches and, when the name is unknown, rejects the call with the not-found text.
void dispatch_or_reject(Call&& call);

}  // namespace mavelin::ipc
