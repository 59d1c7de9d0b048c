// Serial console on COM1, driven by direct port I/O.
#include "bios/platform.h"
#include "common/console.h"

namespace ldr {

// Drives COM1 by polling its registers and offers the entry points through the comconsole table.
// comc holds the speed and the started flag that they share. The probe settles the speed and hooks
// the comconsole_speed variable, init programs the port, and the hook reprograms a started port
// when the speed changes.
comconsole_state comc;

namespace {

constexpr int COMC_DIVISOR_BASE = 115200;
constexpr int LSR_RXRDY = 0x01;
constexpr int LSR_TXRDY = 0x20;
constexpr int TX_POLLS = 0x40000;

int comc_read_speed()
{
    u8 lcr = port_in8(COM_LCR);
    // Bit 7 of LCR swaps the divisor latch in over the data register and the one after it; the old
    // LCR must go back before data can flow. A divisor of 12 reads as 9600.
    port_out8(COM_LCR, static_cast<u8>(lcr | 0x80));
    int divisor = port_in8(COM_DATA);
    divisor |= port_in8(COM_DLM) << 8;
    port_out8(COM_LCR, lcr);
    return divisor ? COMC_DIVISOR_BASE / divisor : 9600;
}

void comc_setup(int speed)
{
    comc.speed = speed;
    int divisor = COMC_DIVISOR_BASE / speed;
    // 0x83 opens the latch with 8 data bits, no parity and one stop bit; 0x03 keeps that format
    // and closes the latch.
    port_out8(COM_LCR, 0x83);
    port_out8(COM_DATA, static_cast<u8>(divisor & 0xFF));
    port_out8(COM_DLM, static_cast<u8>((divisor >> 8) & 0xFF));
    port_out8(COM_LCR, 0x03);
    port_out8(COM_MCR, 0x03);
    while (port_in8(COM_LSR) & LSR_RXRDY)
        port_in8(COM_DATA);
}

void comc_probe(console *cp)
{
    cp->flags |= C_PRESENTIN | C_PRESENTOUT;
    // A nonzero speed means an earlier probe or the hook has already settled it.
    if (comc.speed)
        return;
    int speed = 9600;
    const char *cons = var_get("console");
    // The port's current rate is kept only if the serial console is already selected; a valid
    // comconsole_speed still overrides it below.
    if ((cons && strcmp(cons, "comconsole") == 0) || var_find("boot_multicons"))
        speed = comc_read_speed();
    const char *want = var_get("comconsole_speed");
    int s = want ? comc_parse_speed(want) : -1;
    if (s > 0)
        speed = s;
    comc.speed = speed;
    char text[16];
    snprintf(text, sizeof text, "%d", speed);
    // The variable is stored afresh with its hook and in decimal, so "0x2580" becomes "9600".
    var_unset("comconsole_speed");
    var_store("comconsole_speed", ENV_VOLATILE, text, comconsole_speed_hook, var_refuse);
}

int comc_init(int arg)
{
    // A nonzero arg forces the port to be programmed again.
    if (comc.started && !arg)
        return 0;
    comc.started = 1;
    comc_setup(comc.speed ? comc.speed : 9600);
    return 0;
}

void comc_output(int ch)
{
    // The wait is bounded, so a port that never becomes ready loses the character instead of
    // hanging the loader.
    for (int i = 0; i < TX_POLLS; ++i) {
        if (port_in8(COM_LSR) & LSR_TXRDY) {
            port_out8(COM_DATA, static_cast<u8>(ch));
            return;
        }
    }
}

int comc_ready() { return (port_in8(COM_LSR) & LSR_RXRDY) ? 1 : 0; }

int comc_input() { return comc_ready() ? port_in8(COM_DATA) : -1; }

}  // namespace

// A number with base prefixes that fills the whole text. Speeds outside 2..115200 give
// a divisor that is 0 or does not fit the two 8-bit latches, so they are refused.
int comc_parse_speed(const char *text)
{
    if (!text || !*text)
        return -1;
    char *end = nullptr;
    long v = strtol(text, &end, 0);
    if (*end != '\0' || v < 2 || v > COMC_DIVISOR_BASE)
        return -1;
    return static_cast<int>(v);
}

int comconsole_speed_hook(env_var *var, int flags, const void *value)
{
    int speed = comc_parse_speed(static_cast<const char *>(value));
    if (speed < 0) {
        printf("Invalid speed\n");
        return 1;
    }
    // Before init only the number is recorded, and comc_init applies it later.
    if (comc.started && comc.speed != speed)
        comc_setup(speed);
    comc.speed = speed;
    var_store(var->name, flags | ENV_NOHOOK, value, nullptr, nullptr);
    return 0;
}

console comconsole = {"comconsole", "serial port", 0,          comc_probe,
                      comc_init,    comc_output,   comc_input, comc_ready};

}  // namespace ldr
