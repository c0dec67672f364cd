// The release that this build reproduces: 0.12, or the earlier 0.10 when
// configured with -DTVN_RELEASE_010=ON. This is the only reader of the
// definition; every difference of 0.10 is an `if constexpr
// (tvn_release_010)` where its behaviour lives, so both builds compile
// both branches.
#pragma once

#if defined(TVN_RELEASE_010) && TVN_RELEASE_010
inline constexpr bool tvn_release_010 = true;
#else
inline constexpr bool tvn_release_010 = false;
#endif

inline constexpr const char* tvn_banner = tvn_release_010
                                              ? "TORVANE-P19A-P19B-VZ4-SIG-module : Ver-0.10"
                                              : "TORVANE-P19A-P19B-SIG-module : Ver-0.12";

// 0.10 reports the date and time of its own build, which users compare.
inline constexpr const char* tvn_build_date = tvn_release_010 ? "Feb 21 2019" : __DATE__;
inline constexpr const char* tvn_build_time = tvn_release_010 ? "14:40:02" : __TIME__;

// Routines keep 0.12's numbers inside; what the user sees (the failure line,
// the exit status, messages that print a code) goes through this. 0.10's
// positive codes are lower: above 256 a code loses 256, which keeps the
// numbers distinct and the exit status (the low eight bits) unchanged.
// 0, -1 and library errors stay.
constexpr int tvn_release_code(int code) {
    if constexpr (tvn_release_010)
        return code > 256 ? code - 256 : code;
    return code;
}
