// Shorthand for the JSON field tables of the configuration records. Include it
// inside `namespace brindlow::json` right before the tables and include
// record_macros_end.h after them, so the short names never leak.
// (No include guard on purpose: each table block opens and closes its own use.)
#define BRINDLOW_V1_RECORD(T, ...)                              \
  template <>                                                   \
  struct Record<config::v1::T> {                                \
    static constexpr std::string_view name = #T;                \
    static constexpr std::string_view type_name = "v1." #T;     \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }
// O: a key left out when empty; A: a key always written. An optional last argument
// names a flag of config/v1/field_flags.h: O("token", AuthClientConfig, Token, kSecret).
#define O(key, T, member, ...) field(key, &config::v1::T::member, kOmitEmpty __VA_OPT__(| config::v1::__VA_ARGS__))
#define A(key, T, member, ...) field(key, &config::v1::T::member __VA_OPT__(, config::v1::__VA_ARGS__))
