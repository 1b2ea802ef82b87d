// The checks on what a client presents: its login, its work connections and pings.
// Pure functions over the records, the token and the current time, so every rule
// is tested without a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "msg/msg.h"

namespace brindlow::ryxs {

struct AuthRules {
  std::string token;
  std::chrono::seconds max_clock_skew{900};  // <= 0: timestamps are not compared with ours
  bool check_ping = false;                    // the "HeartBeats" scope
  bool check_work_conn = false;               // the "NewWorkConns" scope
  // Non-empty: every login must also carry a run-time capability minted with this
  // key (see capability.h). Empty: the login's credential is not looked at.
  std::string capability_key;
};

// The privilege key over `timestamp`, compared in constant time.
bool PrivilegeKeyMatches(const std::string& token, std::int64_t timestamp, std::string_view key);

// The refusal text for a login, or no error. `now` is Unix seconds.
Error CheckLogin(const msg::Login& login, const AuthRules& rules, std::int64_t now);

// Run IDs a client may choose itself: 1..64 characters of [0-9A-Za-z_-]. Anything
// else is replaced by one of ours, so the text never reaches a log unchecked.
bool ValidRunID(std::string_view run_id);
// 16 random bytes as 32 lowercase hex characters.
std::string NewRunID();
// The run ID a login of `user` gets when it asks for `requested`. `holder` is the
// user of the live session that has that ID, none when no session has it. A client
// resumes only a session of its own user: asking for another user's gets a new ID
// and leaves that session alone.
std::string ChooseRunID(const std::string& requested, std::string_view user,
                        std::optional<std::string_view> holder);

// Work connections and pings carry a key only when the scope asks for one.
Error CheckWorkConnKey(const msg::NewWorkConn& m, const AuthRules& rules, std::int64_t now);
Error CheckPingKey(const msg::Ping& m, const AuthRules& rules, std::int64_t now);

}  // namespace brindlow::ryxs
