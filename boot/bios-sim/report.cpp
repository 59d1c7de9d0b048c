// The run's results: the screen and serial transcripts, the call counters, the trace and
// the report that loader-sim writes when the run ends, each file written whole or not at all.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/loader.h"
#include "sim_machine.h"

namespace bsim {

namespace {

// An idle run polls for keys every quantum; its trace stops at this size.
constexpr size_t trace_limit = 4u << 20;

}  // namespace

bool write_whole(const std::string &path, const std::string &data)
{
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

namespace {

const char *outcome_name(outcome how)
{
    switch (how) {
    case outcome::exit: return "exit";
    case outcome::leave_real: return "leave_real";
    case outcome::input_exhausted: return "input_exhausted";
    case outcome::seam_violation: return "seam_violation";
    }
    return "?";
}

}  // namespace

void tracef(const char *fmt, ...)
{
    // A run of loader-sim keeps the trace only when it is asked for.
    if (!m.out.in_process && m.out.trace.empty())
        return;
    if (m.trace_cut)
        return;
    if (m.trace.size() >= trace_limit) {
        m.trace += "trace cut at " + std::to_string(trace_limit) + " bytes\n";
        m.trace_cut = true;
        return;
    }
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    m.trace += buf;
    m.trace += '\n';
}

const std::string &transcript() { return m.transcript; }
const std::string &serial_transcript() { return m.serial_out; }
void clear_transcripts()
{
    m.transcript.clear();
    m.serial_out.clear();
    m.trace.clear();
    m.trace_cut = false;
}
const std::string &trace() { return m.trace; }
uint64_t counter(const std::string &name)
{
    auto it = m.counters.find(name);
    return it == m.counters.end() ? 0 : it->second;
}
const std::map<std::string, uint64_t> &counters() { return m.counters; }

void set_outputs(const outputs &o) { m.out = o; }

void finish(outcome how, int code)
{
    std::ostringstream rep;
    rep << "outcome=" << outcome_name(how) << "\n";
    rep << "code=" << code << "\n";
    rep << "virtual_us=" << now_us() - uint64_t{m.cfg.time_of_day_s} * 1000000 << "\n";
    for (const auto &[name, n] : m.counters)
        rep << "calls." << name << "=" << n << "\n";
    // The loader's current and load devices, as its environment holds them.
    for (const char *var : {"currdev", "loaddev"})
        if (const char *v = ldr::var_get(var))
            rep << "env." << var << "=" << v << "\n";
    if (m.cfg.bootinfo && m.ram) {
        rep << "bootinfo.base_kb=" << get32(m.cfg.bootinfo + 56) << "\n";
        rep << "bootinfo.ext_kb=" << get32(m.cfg.bootinfo + 60) << "\n";
    }
    if (m.left_real) {
        char buf[64];
        snprintf(buf, sizeof buf, "leave.seg=0x%x\nleave.sp=0x%x\n", m.leave_seg, m.leave_sp);
        rep << buf;
        rep << boot_record();
    }
    bool ok = write_dumps();
    if (!m.out.transcript.empty())
        ok = write_whole(m.out.transcript, m.transcript) && ok;
    if (!m.out.report.empty())
        ok = write_whole(m.out.report, rep.str()) && ok;
    if (!m.out.serial.empty())
        ok = write_whole(m.out.serial, m.serial_out) && ok;
    if (!m.out.trace.empty())
        ok = write_whole(m.out.trace, m.trace) && ok;
    if (!ok)
        fprintf(stderr, "bios-sim: cannot write the run's results\n");
    if (m.out.in_process) {
        size_t n = m.transcript.size();
        size_t from = n > 4000 ? n - 4000 : 0;
        fprintf(stderr, "%s\n[%s %d]\n", m.transcript.c_str() + from, outcome_name(how), code);
    }
    fflush(stdout);
    fflush(stderr);
    serial_drain();
    std::exit(code);
}

}  // namespace bsim
