// Fatal assertions for coroutine bodies (gtest's ASSERT_* use `return`, which a
// coroutine cannot). Usable in coroutines returning Awaitable<void>.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                          \
  do {                                                \
    if (!(cond)) {                                    \
      ADD_FAILURE() << "Expected true: " #cond;       \
      co_return;                                      \
    }                                                 \
  } while (0)

#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

// r is a Result<T> or Error-returning value with ok() and error().text().
#define CO_ASSERT_OK(r)                                         \
  do {                                                          \
    if (!(r).ok()) {                                            \
      ADD_FAILURE() << #r " failed: " << (r).error().text();    \
      co_return;                                                \
    }                                                           \
  } while (0)
