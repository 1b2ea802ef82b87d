// What a session may claim when a run-time capability proved its user's account:
// proxies named as the client names that user's proxies, "<user>." + name, and
// domains in the user's own zone, "<user>.<subDomainHost>" and every name under it
// (wildcards included). Another account's names, domains and traffic stay out of
// reach. Pure functions, so the node and the platform's accounts file apply the
// same rule.
//
// A zone is made of the user name as one lower-case label, so two accounts' zones
// never overlap: a name holding a dot ("team.ops") would be a label of another
// account's zone ("ops"), a capital the same zone as its lower-case twin. Such a
// user has no domains; its tcp proxies work as any other.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlow::ryxs {

// The refusal of `proxy_name` for `user`, or no error.
Error CheckAccountProxyName(std::string_view user, std::string_view proxy_name);

// "<user>.<subdomain_host>" in lower case; empty when the user has no zone (its
// name is not one lower-case label, or the server has no subdomain host).
std::string AccountDomainZone(std::string_view user, std::string_view subdomain_host);

// The refusal of `domain` (a custom domain, a wildcard "*.name" or a subdomain
// joined to the subdomain host) for `user`, or no error. Letter case is ignored.
Error CheckAccountDomain(std::string_view user, std::string_view subdomain_host, std::string_view domain);

}  // namespace brindlow::ryxs
