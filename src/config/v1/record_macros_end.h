// Ends a block opened by record_macros.h.
#undef O
#undef A
#undef BRINDLOW_V1_RECORD
