/*
 * Passes a point's name to one process-wide hook, loaded once so check and call see the same
 * pointer.
 */
#include "core/crash_point.hpp"

#include <atomic>

namespace tovik {

namespace {
std::atomic<void (*)(std::string_view)> hook_ = nullptr;
}  // namespace

void crash_point(std::string_view name) {
  if (auto hook = hook_.load()) hook(name);
}

void set_crash_point_hook(void (*hook)(std::string_view)) { hook_ = hook; }

}  // namespace tovik
