// The fuzz run shared by the file-system targets, on a stand-in machine with a loader heap.
#include "fuzz_fs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bios/platform.h"
#include "sim.h"

namespace ldrfuzz {

namespace {

const uint8_t *mem_data;
size_t mem_size;

// The in-memory device: 512-byte blocks, reads only, zeros past the end.
int mem_strategy(void *, int rw, int64_t blk, size_t size, void *buf, size_t *got)
{
    if (got)
        *got = 0;
    if (rw != ldr::F_READ)
        return ldr::E_ROFS;
    // A negative block has to be refused here, since the cast below would turn it into a huge
    // offset.
    if (size % 512 || blk < 0)
        return ldr::E_INVAL;
    auto *out = static_cast<uint8_t *>(buf);
    uint64_t at = static_cast<uint64_t>(blk) * 512;
    // With a 700-byte input, block 1 starts at 512: the first 188 bytes come from the input and
    // the other 324 are zero.
    for (size_t i = 0; i < size; ++i)
        out[i] = at + i < mem_size ? mem_data[at + i] : 0;
    if (got)
        *got = size;
    return 0;
}

int mem_open(ldr::file_slot *, ldr::dev_desc *) { return 0; }
int mem_close(ldr::file_slot *) { return 0; }

ldr::dev_switch mem_dev = {"mem",     ldr::DEV_DISK, nullptr, mem_strategy, mem_open,
                           mem_close, ldr::noioctl,  nullptr, nullptr};

bool machine_ready;

void machine()
{
    if (machine_ready)
        return;
    std::string err;
    if (!bsim::reset("", &err)) {
        fprintf(stderr, "fuzz: %s\n", err.c_str());
        abort();
    }
    ldr::heap_bottom = ldr::ptr_of(0x200000);
    ldr::heap_top = ldr::ptr_of(0x600000);
    ldr::heap_set(ldr::heap_bottom, ldr::heap_top);
    machine_ready = true;
}

// The slot holds a pointer to desc in the same object, so an open_file must not be copied or moved
// while open.
struct open_file {
    ldr::file_slot slot;
    ldr::dev_desc desc;
};

bool fs_open(ldr::fs_switch *fs, const std::string &path, open_file *o)
{
    o->desc = ldr::dev_desc{&mem_dev, ldr::DEV_DISK, 0, nullptr, -1, -1};
    o->slot = ldr::file_slot{};
    o->slot.flags = ldr::F_READ;
    o->slot.dev = &mem_dev;
    o->slot.devdata = &o->desc;
    return fs->open(path.c_str(), &o->slot) == 0;
}

void list(ldr::fs_switch *fs, const std::string &dir, int depth, std::vector<std::string> *found)
{
    open_file o;
    if (!fs_open(fs, dir, &o))
        return;
    std::vector<std::pair<std::string, bool>> names;
    ldr::dir_entry d{};
    // The cap ends a listing whose readdir never reports the end.
    for (int n = 0; n < 5000 && fs->readdir(&o.slot, &d) == 0; ++n) {
        d.name[255] = '\0';
        std::string name = d.name;
        // Following "." or ".." would walk the same directories again, and a slash inside a name
        // would change the path built from it.
        if (name != "." && name != ".." && !name.empty() && name.find('/') == std::string::npos)
            names.emplace_back(name, d.type == ldr::FT_DIR);
    }
    // Closed before descending, so the recursion holds one directory open at a time.
    fs->close(&o.slot);
    for (const auto &[name, is_dir] : names) {
        std::string path = (dir == "/" ? "/" : dir + "/") + name;
        if (found->size() < 20)
            found->push_back(path);
        if (is_dir && depth < 3)
            list(fs, path, depth + 1, found);
    }
}

void read_file(ldr::fs_switch *fs, const std::string &path)
{
    open_file o;
    if (!fs_open(fs, path, &o))
        return;
    static uint8_t buf[65536];
    ldr::file_stat sb{};
    fs->stat(&o.slot, &sb);
    // Whole, in 4096-byte requests, with a bound on the bytes moved.
    size_t total = 0, resid = 0;
    // At most 16384 full requests; a request that moves nothing (resid 4096) ends the loop sooner.
    while (total < (64u << 20)) {
        resid = 0;
        if (fs->read(&o.slot, buf, 4096, &resid) || resid == 4096)
            break;
        total += 4096 - resid;
    }
    // Odd pieces after seeks.
    for (int64_t at : {int64_t{0}, int64_t{1}, int64_t{511}, int64_t{4097}, sb.size / 2}) {
        if (fs->seek(&o.slot, at, 0) < 0)
            continue;
        for (size_t piece : {size_t{1}, size_t{511}, size_t{513}, size_t{3000}})
            fs->read(&o.slot, buf, piece, &resid);
    }
    fs->close(&o.slot);
}

}  // namespace

void fuzz_run(ldr::fs_switch *fs, const uint8_t *data, size_t size)
{
    machine();
    mem_data = data;
    mem_size = size;
    // Taken after machine(), so only blocks allocated by this run count.
    int live = ldr::heap_counters.live;
    std::vector<std::string> found;
    list(fs, "/", 1, &found);
    for (const auto &p : found)
        read_file(fs, p);
    if (getenv("FUZZ_VERBOSE"))
        fprintf(stderr, "fuzz: %s found %zu names\n", fs->name, found.size());
    if (ldr::heap_counters.live != live) {
        fprintf(stderr, "fuzz: %s leaked %d allocations\n", fs->name, ldr::heap_counters.live - live);
        abort();
    }
}

}  // namespace ldrfuzz
