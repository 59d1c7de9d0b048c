// ISA Plug and Play cards: the initiation-key detector on the address port 0x279, the
// registers written through 0xA79, and the read-data port the loader sets. Card states are
// wait for key, sleep, isolation and configuration; in isolation every card whose current
// serial bit is 1 answers 0x55 and then 0xAA, and a card whose bit is 0 leaves isolation
// when another card answered.
#include <algorithm>
#include <cstdio>

#include "sim_machine.h"

namespace bsim {

namespace {

// Models ISA Plug and Play cards as small state machines on one shared bus. isapnp_reset builds
// the cards from the configuration and claims the two write ports. port_out feeds address writes
// to the key detector and hands data writes to write_register, which moves cards between states
// and claims the read port answered by read_port. The address, bit position and read phase belong
// to the bus, so the cards step through isolation together. With no configured cards no port is
// claimed.
constexpr uint16_t ADDRESS = 0x279, WRITE_DATA = 0xA79;

enum class card_state { wait_for_key, sleep, isolation, config };

struct card {
    const isapnp_card_spec *spec;
    card_state state = card_state::wait_for_key;
    uint8_t csn = 0;
    size_t resource_at = 0;
};

struct isapnp_bus {
    std::vector<card> cards;
    uint8_t address = 0;
    int key_at = 0;  // initiation-key bytes matched so far
    uint8_t key_next = 0x6A;
    uint16_t read_port = 0;
    int bit = 0;  // serial bit in isolation
    bool second_read = false;
    bool answered = false;  // some card drove 0x55 for this bit
} bus;

void key_byte(uint8_t v)
{
    if (v == 0) {  // the two zero writes restart the detector
        bus.key_at = 0;
        bus.key_next = 0x6A;
        return;
    }
    if (v != bus.key_next) {
        bus.key_at = 0;
        bus.key_next = 0x6A;
        // A 0x6A that breaks a partial match is itself the first byte of a new key, so it goes on
        // to be counted.
        if (v != 0x6A)
            return;
    }
    // The next key byte is this one shifted right, with the XOR of its two lowest bits as the new
    // top bit. For 0x6A those bits are 1 and 0, so 0x35 gains 0x80 and 0xB5 must follow.
    bus.key_next = static_cast<uint8_t>((v >> 1) | (((v ^ (v >> 1)) & 1) << 7));
    if (++bus.key_at < 32)
        return;
    bus.key_at = 0;
    bus.key_next = 0x6A;
    count("isapnp.key");
    for (auto &c : bus.cards)
        if (c.state == card_state::wait_for_key)
            c.state = card_state::sleep;
}

// Bits go out lowest first within each byte: bit 10 is bit 2 of serial[1].
bool serial_bit(const card &c, int i) { return (c.spec->serial[i / 8] >> (i % 8)) & 1; }

card *configured()
{
    for (auto &c : bus.cards)
        if (c.state == card_state::config)
            return &c;
    return nullptr;
}

uint8_t read_port(uint16_t, void *);

void write_register(uint8_t value)
{
    switch (bus.address) {
    case 0x00: {
        // The value holds the port number without its two low bits, which are set here: 0x80 gives
        // 0x200 | 3 = 0x203. A port claimed earlier stays claimed, but read_port answers 0xFF
        // there.
        bus.read_port = static_cast<uint16_t>(value << 2 | 3);
        claim_port(bus.read_port, port_handler{read_port, nullptr, nullptr});
        char name[32];
        snprintf(name, sizeof name, "isapnp.read_port.%x", bus.read_port);
        count(name);
        break;
    }
    case 0x02:
        for (auto &c : bus.cards) {
            if (value & 0x04)
                c.csn = 0;
            if (value & 0x02)
                c.state = card_state::wait_for_key;
        }
        break;
    case 0x03:
        for (auto &c : bus.cards) {
            if (c.state == card_state::wait_for_key)
                continue;
            // Waking a number puts the cards with other numbers to sleep. Number 0 sends the still
            // unnumbered sleepers to isolation; a card already numbered 1 sleeps through that
            // round, so each round can find another card.
            if (c.csn != value)
                c.state = card_state::sleep;
            else if (c.state == card_state::sleep)
                c.state = value == 0 ? card_state::isolation : card_state::config;
            c.resource_at = 0;
        }
        bus.bit = 0;
        bus.second_read = false;
        break;
    // Whichever cards are still in isolation take the number, so the loader must first read all 72
    // bit pairs for one card to be left.
    case 0x06:
        for (auto &c : bus.cards)
            if (c.state == card_state::isolation) {
                c.csn = value;
                c.state = card_state::config;
            }
        break;
    default: break;
    }
}

void port_out(uint16_t port, uint8_t value, void *)
{
    if (port == ADDRESS) {
        bus.address = value;
        key_byte(value);
        if (value == 0x01) {  // serial isolation restarts at bit 0
            bus.bit = 0;
            bus.second_read = false;
        }
        return;
    }
    if (std::any_of(bus.cards.begin(), bus.cards.end(),
                    [](const card &c) { return c.state != card_state::wait_for_key; }))
        write_register(value);
}

// Each serial bit takes two reads. The first records whether a card with a 1 bit answers; the
// second sends the cards with a 0 bit to sleep if so, then moves to the next bit. If no card has a
// 1, both reads give 0xFF and nobody drops out.
uint8_t isolation_read()
{
    if (bus.bit >= 72)
        return 0xFF;
    if (!bus.second_read) {
        bus.answered = false;
        for (const auto &c : bus.cards)
            if (c.state == card_state::isolation && serial_bit(c, bus.bit))
                bus.answered = true;
        bus.second_read = true;
        return bus.answered ? 0x55 : 0xFF;
    }
    bus.second_read = false;
    if (bus.answered)
        for (auto &c : bus.cards)
            if (c.state == card_state::isolation && !serial_bit(c, bus.bit))
                c.state = card_state::sleep;
    ++bus.bit;
    return bus.answered ? 0xAA : 0xFF;
}

uint8_t read_port(uint16_t port, void *)
{
    if (port != bus.read_port)
        return 0xFF;
    card *c = configured();
    switch (bus.address) {
    case 0x01: return isolation_read();
    case 0x04:
        if (!c || c->resource_at >= c->spec->resources.size())
            return 0xFF;
        return static_cast<uint8_t>(c->spec->resources[c->resource_at++]);
    case 0x05: return c && !c->spec->never_ready ? 0x01 : 0x00;
    case 0x06: return c ? c->csn : 0xFF;
    default: return 0xFF;
    }
}

bool hex_bytes(const std::string &hex, std::string *out)
{
    if (hex.size() % 2)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        uint64_t b;
        if (!parse_u64("0x" + hex.substr(i, 2), &b) || b > 255)
            return false;
        *out += static_cast<char>(b);
    }
    return true;
}

}  // namespace

void isapnp_reset()
{
    bus = isapnp_bus{};
    // The cards point into m.cfg.isapnp_cards, so that vector must not change until the next
    // reset.
    for (const auto &spec : m.cfg.isapnp_cards)
        bus.cards.push_back(card{&spec});
    if (bus.cards.empty())
        return;
    claim_port(ADDRESS, port_handler{nullptr, port_out, nullptr});
    claim_port(WRITE_DATA, port_handler{nullptr, port_out, nullptr});
}

std::vector<std::string> isapnp_states()
{
    // Indexed by the value of card_state; keep both in the same order.
    static const char *const names[] = {"wait_for_key", "sleep", "isolation", "config"};
    std::vector<std::string> out;
    for (const auto &c : bus.cards)
        out.emplace_back(names[static_cast<int>(c.state)]);
    return out;
}

bool add_isapnp_card(config_line &l)
{
    isapnp_card_spec c;
    std::string serial;
    if (l.vals.size() < 2 || l.vals.size() > 3 || !hex_bytes(l.vals[0], &serial) || serial.size() != 9 ||
        !hex_bytes(l.vals[1], &c.resources))
        return l.refuse("isapnp_card takes SERIAL72HEX (18 hex digits) RESOURCEHEX [never_ready]");
    if (l.vals.size() == 3 && l.vals[2] != "never_ready")
        return l.refuse("isapnp_card: unknown option '" + l.vals[2] + "'");
    std::memcpy(c.serial, serial.data(), 9);
    c.never_ready = l.vals.size() == 3;
    l.c.isapnp_cards.push_back(c);
    return true;
}

}  // namespace bsim
