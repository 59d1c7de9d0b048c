// PnP BIOS: the "$PnP" installation structure at F000:6060 with its real-mode entry
// F000:D113 and data segment F000 (the layout SeaBIOS uses), and far calls to that entry:
// function 0 (node count and size), 0x40 (ISA configuration) and 1 (get a device node).
// The arguments are 16-bit words on the stack; results go through the far pointers.
#include <cstdio>

#include "sim_machine.h"

namespace bsim {

namespace {

constexpr uint32_t STRUCT_AT = 0xF6060;
constexpr uint16_t ENTRY_SEG = 0xF000, ENTRY_OFF = 0xD113, DATA_SEG = 0xF000;
constexpr uint32_t NOT_SUPPORTED = 0x82;
constexpr uint32_t BAD_NODE = 0x8F;

// Argument i of the 16-bit stack: two words share each dword, low half first, so word 3 is the
// high half of stack[1]. Valid indexes are 0 to 7.
uint16_t word(const uint32_t stack[4], int i)
{
    return static_cast<uint16_t>(stack[i / 2] >> (16 * (i % 2)));
}

// A far pointer's physical address; the whole range must lie in RAM below 1 MiB.
uint32_t far_target(const uint32_t stack[4], int i, uint32_t len)
{
    // The offset is word i and the segment word i + 1: F000:6060 gives 0xF6060. The largest
    // possible sum is 0x10FFEF, so it cannot wrap.
    uint32_t phys = uint32_t{word(stack, i + 1)} * 16 + word(stack, i);
    if (phys + len > 0x100000 || phys + len > m.ram_size)
        seam_violation("PnP BIOS pointer %04x:%04x (+%u) beyond 1 MiB or RAM", word(stack, i + 1),
                       word(stack, i), len);
    return phys;
}

// The fixed part is 12 bytes: size (2), node number (1), ID (4), then type code and attributes
// (5). Resource data follows. get_node writes this same layout.
uint32_t node_bytes(const pnp_node_spec &n) { return 12 + static_cast<uint32_t>(n.resources.size()); }

// Words 1-2 point to the node number, words 3-4 to the buffer, and word 5 selects the current or
// next-boot configuration. The number is both input and output, so a caller walks the list by
// calling until it reads 0xFF.
uint32_t get_node(const uint32_t stack[4])
{
    const auto &nodes = m.cfg.pnp_nodes;
    uint32_t number_at = far_target(stack, 1, 1);
    uint8_t n = m.ram[number_at];
    // A bad selector returns before the node number is changed.
    if (word(stack, 5) != 1 && word(stack, 5) != 2)
        return BAD_NODE;
    if (n >= nodes.size()) {
        m.ram[number_at] = 0xFF;
        return BAD_NODE;
    }
    // With three nodes, 0 becomes 1, 1 becomes 2 and 2 becomes 0xFF. This is stored before the
    // configured failure below, so a caller can step past a failing node.
    m.ram[number_at] =
        n + 1u < nodes.size() ? static_cast<uint8_t>(n + 1) : 0xFF;  // the next node, or the end
    if (static_cast<int32_t>(n) == m.cfg.pnp.fail_node)
        return m.cfg.pnp.fail_status;
    const pnp_node_spec &node = nodes[n];
    // The buffer is checked against this node's real size, and only once the node is known to be
    // returned.
    uint32_t at = far_target(stack, 3, node_bytes(node));
    put16(at, static_cast<uint16_t>(node_bytes(node)));
    m.ram[at + 2] = n;
    std::memcpy(m.ram + at + 3, node.id, 4);
    std::memset(m.ram + at + 7, 0, 5);  // type code and attributes
    std::memcpy(m.ram + at + 12, node.resources.data(), node.resources.size());
    return 0;
}

}  // namespace

void write_pnp_structure()
{
    if (!m.cfg.pnp.present || m.ram_size < 0x100000)
        return;
    uint8_t *s = m.ram + STRUCT_AT;
    // Clears the checksum byte as well, which must be zero while the sum is taken. Fields not set
    // below stay zero.
    std::memset(s, 0, 0x21);
    std::memcpy(s, "$PnP", 4);
    s[4] = 0x10;  // version 1.0
    s[5] = 0x21;  // length
    put16(STRUCT_AT + 0x0D, ENTRY_OFF);
    put16(STRUCT_AT + 0x0F, ENTRY_SEG);
    put16(STRUCT_AT + 0x1B, DATA_SEG);
    uint8_t sum = 0;
    for (int i = 0; i < 0x21; ++i)
        sum = static_cast<uint8_t>(sum + s[i]);
    // Must come after all other fields. The negated sum makes the 0x21 bytes add up to 0 modulo
    // 256: a sum of 0x35 stores 0xCB.
    s[8] = static_cast<uint8_t>(-sum);
}

bool is_pnp_entry(const ldr::regblock *r)
{
    // The call target holds the segment in its high half and the offset in its low half, here
    // 0xF000D113.
    return m.cfg.pnp.present && r->addr == (uint32_t{ENTRY_SEG} << 16 | ENTRY_OFF);
}

void pnp_far_call(ldr::regblock *r, const uint32_t stack_args[4])
{
    const pnp_bios_spec &p = m.cfg.pnp;
    uint16_t fn = word(stack_args, 0);
    tracef("pnp call fn=%x", fn);
    char name[24];
    snprintf(name, sizeof name, "pnp.%02x", fn);
    count(name);
    uint32_t status = NOT_SUPPORTED;
    // In this mode every function is refused and nothing is written through the caller's pointers.
    if (p.seabios) {
        status = NOT_SUPPORTED;
    } else if (fn == 0x00) {
        uint32_t size = p.node_size;
        // A configured node_size wins; otherwise the largest node counts, so that a buffer of this
        // size holds any of them. Nodes with 5 and 20 resource bytes give 17 and 32, hence 32.
        for (const auto &n : m.cfg.pnp_nodes)
            size = p.node_size ? size : std::max(size, node_bytes(n));
        m.ram[far_target(stack_args, 1, 1)] = static_cast<uint8_t>(m.cfg.pnp_nodes.size());
        put16(far_target(stack_args, 3, 2), static_cast<uint16_t>(size));
        // The count and size have been written even when this is an error status.
        status = p.fn0_status;
    } else if (fn == 0x40) {
        uint32_t at = far_target(stack_args, 1, 6);
        m.ram[at] = 1;
        m.ram[at + 1] = static_cast<uint8_t>(p.isa_cards);
        put16(at + 2, static_cast<uint16_t>(p.isa_port));
        put16(at + 4, 0);
        status = static_cast<uint32_t>(p.isa_status);
    } else if (fn == 0x01) {
        status = get_node(stack_args);
    }
    set_ax(r, status);
}

bool set_pnp_bios(config_line &l)
{
    // Knobs add to those from earlier lines, unlike set_pxe_rom, which starts again from defaults.
    pnp_bios_spec &p = l.c.pnp;
    p.present = true;
    for (const auto &v : l.vals) {
        uint64_t a = 0, b = 0;
        auto colon = v.find(':');
        auto eq = v.find('=');
        std::string key = eq == std::string::npos ? v : v.substr(0, eq);
        std::string val = eq == std::string::npos ? "" : v.substr(eq + 1);
        // Splits "isa=0x203:2" into a = 0x203 and b = 2. Without an '=', eq + 1 wraps to 0 and the
        // text is taken from its start.
        bool pair = colon != std::string::npos && parse_u64(v.substr(eq + 1, colon - eq - 1), &a) &&
                    parse_u64(v.substr(colon + 1), &b);
        if (v == "seabios")
            p.seabios = true;
        else if (key == "fn0" && parse_u64(val, &a) && a <= 0xFFFF)
            p.fn0_status = static_cast<uint32_t>(a);
        else if (key == "isa" && pair && a <= 0xFFFF && b <= 255) {
            // The form with a port and card count also means success; a lone number after "isa="
            // sets the status instead.
            p.isa_status = 0;
            p.isa_port = static_cast<uint32_t>(a);
            p.isa_cards = static_cast<uint32_t>(b);
        } else if (key == "isa" && colon == std::string::npos && parse_u64(val, &a) && a <= 0xFFFF)
            p.isa_status = static_cast<int32_t>(a);
        else if (key == "node_fail" && pair && a < 255 && b <= 0xFFFF) {
            // The node is below 255 because get_node uses 0xFF as its end mark.
            p.fail_node = static_cast<int32_t>(a);
            p.fail_status = static_cast<uint32_t>(b);
        } else if (key == "node_size" && parse_u64(val, &a) && a <= 0xFFFF)
            p.node_size = static_cast<uint32_t>(a);
        else
            return l.refuse("pnp_bios: bad knob '" + v + "'");
    }
    return true;
}

bool add_pnp_node(config_line &l)
{
    pnp_node_spec n;
    // Both arms become a temporary string, which this reference keeps alive to the end of the
    // function.
    const std::string &id = l.vals.empty() ? "" : l.vals[0];
    unsigned product;
    char extra;
    // The length is tested before the scan starts at the fourth character. A trailing non-hex
    // character makes a second conversion, which is refused.
    if (l.vals.size() != 2 || id.size() != 7 || sscanf(id.c_str() + 3, "%4x%c", &product, &extra) != 1)
        return l.refuse("pnp_node takes ID (e.g. PNP0c01) and HEXBYTES");
    uint32_t letters[3];
    for (int i = 0; i < 3; ++i) {
        if (id[i] < 'A' || id[i] > 'Z')
            return l.refuse("pnp_node: ID '" + id + "' does not begin with three capital letters");
        // '@' comes just before 'A', so A is 1 and Z is 26, which fits five bits.
        letters[i] = static_cast<uint32_t>(id[i] - '@');
    }
    // Packs three 5-bit letters into two bytes, high bits first, then the product number high byte
    // first. PNP0c01 has letters 16, 14, 16 and becomes 41 D0 0C 01.
    n.id[0] = static_cast<uint8_t>(letters[0] << 2 | letters[1] >> 3);
    n.id[1] = static_cast<uint8_t>((letters[1] & 7) << 5 | letters[2]);
    n.id[2] = static_cast<uint8_t>(product >> 8);
    n.id[3] = static_cast<uint8_t>(product);
    const std::string &hex = l.vals[1];
    if (hex.size() % 2)
        return l.refuse("pnp_node: odd number of hex digits");
    for (size_t i = 0; i < hex.size(); i += 2) {
        uint64_t b;
        if (!parse_u64("0x" + hex.substr(i, 2), &b))
            return l.refuse("pnp_node: bad hex '" + hex.substr(i, 2) + "'");
        // The string serves as a byte buffer, so zero bytes are kept and size() gives the resource
        // length.
        n.resources += static_cast<char>(b);
    }
    l.c.pnp_nodes.push_back(n);
    return true;
}

}  // namespace bsim
