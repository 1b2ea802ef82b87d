// Fatal assertions inside test coroutines, where gtest's ASSERT_* (which `return`)
// cannot be used: record the failure and leave the coroutine.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT(cond, message)                                   \
  do {                                                             \
    if (!(cond)) {                                                 \
      ADD_FAILURE() << "assertion failed: " #cond "\n" << message; \
      co_return;                                                   \
    }                                                              \
  } while (0)
