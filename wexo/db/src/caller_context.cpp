/*
 * Keeps one caller context string per thread; a CallerContextScope swaps its value in and its
 * destructor puts the previous one back, so scopes nest.
 */
#include "wexo/db/caller_context.hpp"

namespace wexo {
namespace {
thread_local std::string t_caller_context;
}

std::string current_caller_context() { return t_caller_context; }

CallerContextScope::CallerContextScope(std::string value)
    : previous_(std::exchange(t_caller_context, std::move(value))) {}

CallerContextScope::~CallerContextScope() { t_caller_context = std::move(previous_); }

}  // namespace wexo
