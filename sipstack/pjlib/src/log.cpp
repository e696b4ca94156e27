/*
 * Formats log lines and passes them to a replaceable writer, which is stderr by default. The
 * level, the decoration flags and the writer are process-wide atomics, while the indent belongs to
 * each thread. The variadic front ends forward to pj_log, which drops lines above the current
 * level, builds the decorated prefix and the message in a buffer on the stack, and makes one
 * writer call per line.
 */
#include <pj/log.h>

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

std::atomic<int> gLevel{5};
std::atomic<unsigned> gDecor{PJ_LOG_HAS_TIME | PJ_LOG_HAS_MICRO_SEC | PJ_LOG_HAS_SENDER |
                             PJ_LOG_HAS_NEWLINE | PJ_LOG_HAS_SPACE | PJ_LOG_HAS_INDENT};

void writeToStderr(int, const char *data, int len) {
    std::fwrite(data, 1, static_cast<std::size_t>(len), stderr);
}

std::atomic<pj_log_func> gWriter{&writeToStderr};

thread_local int tIndent = 0;
std::atomic<long> gLastThread{0};

const char *const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kLevelTexts[] = {"FATAL:", "ERROR:", " WARN:", " INFO:", "DEBUG:", "TRACE:", "DETRC:"};

// Appends to a fixed buffer, silently cutting what does not fit.
struct Line {
    // The message is cut at PJ_LOG_MAX_SIZE, so the extra bytes leave space for the line ending
    // and the terminator after a cut.
    char buf[PJ_LOG_MAX_SIZE + 64];
    int len = 0;
    int room() const { return static_cast<int>(sizeof(buf)) - len - 1; }
    void put(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (room() <= 0) return;
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(buf + len, static_cast<std::size_t>(room()) + 1, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, not what it wrote. With room for 10 and a result
        // of 25, len grows by 10 and stays inside the buffer.
        if (n > 0) len += n < room() ? n : room();
    }
    void putChar(char c) {
        if (room() > 0) buf[len++] = c;
    }
};

}  // namespace

void pj_log_set_level(int level) { gLevel.store(level); }
// Relaxed order is enough, as no other data is published through the level.
int pj_log_get_level() { return gLevel.load(std::memory_order_relaxed); }
void pj_log_set_decor(unsigned decor) { gDecor.store(decor); }
unsigned pj_log_get_decor() { return gDecor.load(); }
// Null restores the default, so pj_log can call the stored pointer without testing it.
void pj_log_set_log_func(pj_log_func func) { gWriter.store(func ? func : &writeToStderr); }
pj_log_func pj_log_get_log_func() { return gWriter.load(); }
void pj_log_push_indent() { ++tIndent; }
void pj_log_pop_indent() {
    if (tIndent > 0) --tIndent;
}

void pj_log(const char *sender, int level, const char *format, va_list marker) {
    if (level > pj_log_get_level()) return;
    unsigned decor = pj_log_get_decor();
    Line line;

    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);

    // The index is clamped to the table: level -1 prints as FATAL and level 9 as DETRC.
    if (decor & PJ_LOG_HAS_LEVEL_TEXT) line.put("%s ", kLevelTexts[level < 0 ? 0 : level > 6 ? 6 : level]);
    if (decor & PJ_LOG_HAS_DAY_NAME) line.put("%s ", kDayNames[local.tm_wday]);
    // The separator depends on what follows: a dash before a month or day, a space when the year
    // stands alone.
    if (decor & PJ_LOG_HAS_YEAR) line.put("%04d%s", local.tm_year + 1900, decor & (PJ_LOG_HAS_MONTH | PJ_LOG_HAS_DAY_OF_MON) ? "-" : " ");
    if (decor & PJ_LOG_HAS_MONTH) line.put("%02d%s", local.tm_mon + 1, decor & PJ_LOG_HAS_DAY_OF_MON ? "-" : " ");
    if (decor & PJ_LOG_HAS_DAY_OF_MON) line.put("%02d ", local.tm_mday);
    if (decor & PJ_LOG_HAS_TIME) {
        line.put("%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
        // Despite the flag's name, three digits of milliseconds are printed: 123456 microseconds
        // become .123.
        if (decor & PJ_LOG_HAS_MICRO_SEC) line.put(".%03ld", static_cast<long>(now.tv_usec / 1000));
        line.putChar(' ');
    }
    if (decor & PJ_LOG_HAS_SENDER) {
        const char *s = sender ? sender : "";
        // The same number serves as width and precision, so short names are padded and long ones
        // cut, which keeps the columns aligned.
        line.put("%-*.*s ", PJ_LOG_SENDER_WIDTH, PJ_LOG_SENDER_WIDTH, s);
    }
    long thread = static_cast<long>(syscall(SYS_gettid));
    if (decor & PJ_LOG_HAS_THREAD_ID) line.put("%-8ld ", thread);
    if (decor & PJ_LOG_HAS_THREAD_SWC) {
        // Marks the first line after another thread has logged.
        long previous = gLastThread.exchange(thread);
        // Zero means that no thread has been recorded yet, so the first line gets no mark.
        line.putChar(previous != 0 && previous != thread ? '!' : ' ');
    }
    // Most decorations already end in a space; the test avoids a second one.
    if ((decor & PJ_LOG_HAS_SPACE) && line.len > 0 && line.buf[line.len - 1] != ' ') line.putChar(' ');
    if (decor & PJ_LOG_HAS_INDENT)
        for (int i = 0; i < tIndent && i < 64; ++i) line.putChar(' ');

    int room = PJ_LOG_MAX_SIZE - line.len;
    if (room > 0) {
        // This uses up marker, so the arguments cannot be formatted again afterwards; va_end stays
        // with the caller.
        int n = std::vsnprintf(line.buf + line.len, static_cast<std::size_t>(room) + 1, format, marker);
        if (n > 0) line.len += n < room ? n : room;
    }
    if (decor & PJ_LOG_HAS_CR) line.putChar('\r');
    if (decor & PJ_LOG_HAS_NEWLINE) line.putChar('\n');
    line.buf[line.len] = '\0';
    gWriter.load()(level, line.buf, line.len);
}

void pj_log_write(int level, const char *sender, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    pj_log(sender, level, format, ap);
    va_end(ap);
}

namespace pj {
void LogAt::operator()(const char *sender, const char *format, ...) const {
    va_list ap;
    va_start(ap, format);
    pj_log(sender, level, format, ap);
    va_end(ap);
}
}  // namespace pj
