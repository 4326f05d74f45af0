/*
 * Builds the date text by hand from the UTC calendar fields, with fixed English names and so no
 * dependence on the locale. Each thread keeps its last text and formats again only when the second
 * changes.
 */
#include "http/http_date.hpp"

#include <time.h>

namespace cellar {

void format_http_date(std::time_t when, char* out) noexcept {
    static constexpr char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    gmtime_r(&when, &t);
    // Holds for 0 to 99 only: 7 gives "07", and the leading zero keeps every field at its fixed
    // width.
    auto two = [&](int v, char* p) {
        p[0] = static_cast<char>('0' + v / 10);
        p[1] = static_cast<char>('0' + v % 10);
    };
    char* p = out;
    for (int i = 0; i < 3; ++i) *p++ = days[t.tm_wday][i];
    *p++ = ',';
    *p++ = ' ';
    two(t.tm_mday, p);
    p += 2;
    *p++ = ' ';
    for (int i = 0; i < 3; ++i) *p++ = months[t.tm_mon][i];
    *p++ = ' ';
    int year = t.tm_year + 1900;
    // 1994 goes out as 19 and then 94.
    two(year / 100 % 100, p);
    two(year % 100, p + 2);
    p += 4;
    *p++ = ' ';
    two(t.tm_hour, p);
    p[2] = ':';
    two(t.tm_min, p + 3);
    p[5] = ':';
    two(t.tm_sec, p + 6);
    p += 8;
    *p++ = ' ';
    *p++ = 'G';
    *p++ = 'M';
    *p++ = 'T';
}

std::string_view current_http_date() noexcept {
    thread_local std::time_t cached_second = -1;
    thread_local char text[http_date_size];
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec != cached_second) {
        cached_second = now.tv_sec;
        format_http_date(now.tv_sec, text);
    }
    // The view points into this thread's buffer, which a later call on the same thread overwrites
    // once the second has changed.
    return {text, http_date_size};
}

}  // namespace cellar
