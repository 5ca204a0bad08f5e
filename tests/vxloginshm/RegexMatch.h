/*
 * Matches a whole text against a POSIX extended expression, and supplies the expressions for a log
 * line and a log file name, whose date groups can then be compared.
 */
#ifndef VXLOGINSHM_TESTS_REGEXMATCH_H
#define VXLOGINSHM_TESTS_REGEXMATCH_H

#include <regex.h>

#include <string>
#include <vector>

// Whole-text match against a POSIX extended regular expression; fills the captured groups.
inline bool regexMatch(const std::string& text, const std::string& pattern,
                       std::vector<std::string>* groups = nullptr)
{
    regex_t re;
    if (::regcomp(&re, ("^(" + pattern + ")$").c_str(), REG_EXTENDED) != 0)
        return false;
    regmatch_t m[10];
    const bool ok = ::regexec(&re, text.c_str(), 10, m, 0) == 0;
    if (ok && groups) {
        groups->clear();
        // Entry 0 is the whole match and entry 1 the added outer parentheses, so the pattern's own
        // groups start at 2.
        for (int i = 2; i < 10 && m[i].rm_so >= 0; ++i)
            groups->push_back(text.substr(m[i].rm_so, m[i].rm_eo - m[i].rm_so));
    }
    ::regfree(&re);
    return ok;
}

// "[error YYYY-MM-DD hh:mm:ss <label>:<line>] <rest>"; groups: date, rest.
inline std::string logLinePattern(const std::string& label, int line)
{
    return "\\[error ([0-9]{4}-[0-9]{2}-[0-9]{2}) [0-9]{2}:[0-9]{2}:[0-9]{2} " + label + ":" +
           std::to_string(line) + "\\] (.*)";
}

inline const char* kLogFilePattern = "handoff_([0-9]{4}-[0-9]{2}-[0-9]{2})\\.log";

#endif
