/*
 * Reduces raw SCSI sense bytes to one SenseInfo, whichever of the two layouts the device returned.
 * The execution code uses that result to judge a command that came back with an error status,
 * while the reset test runs the same reduction and then adds its own length requirement. Neither
 * function keeps state or changes the caller's buffer.
 */
#include "transport/rcb.h"

// Fixed format (0x70/0x71, VALID bit ignored) keeps the whole byte 2 for the
// rules, flag bits included; descriptor format (0x72/0x73) gives the sense key.
SenseInfo qrmSenseNormalise(const uint8_t* sense, uint32_t length)
{
    SenseInfo s{};
    if (length > 32)
        length = 32;
    if (length == 0)
        return s;
    uint8_t code = sense[0] & 0x7F;
    if (code == 0x72 || code == 0x73) {
        s.descriptor = true;
        if (length >= 2) {
            s.present = true;
            s.keyByte = sense[1] & 0x0F;
        }
        if (length >= 4) {
            s.asc = sense[2];
            s.ascq = sense[3];
        }
        // Sense-key specific descriptor (type 2) with SKSV set holds the progress.
        uint32_t at = 8;
        // Byte 7 counts the bytes after the 8-byte header, so 12 there gives end = 20, cut to what
        // was really received.
        uint32_t end = length >= 8 ? 8u + sense[7] : 8u;
        if (end > length)
            end = length;
        while (at + 2 <= end) {
            uint8_t type = sense[at];
            uint8_t len = sense[at + 1];
            if (type == 0x02 && len >= 6 && at + 7 <= end && (sense[at + 4] & 0x80)) {
                s.progressValid = true;
                s.progress = static_cast<uint16_t>(sense[at + 5] << 8 | sense[at + 6]);
            }
            // The two header bytes are always added, so a descriptor of length 0 cannot stall the
            // loop.
            at += 2u + len;
        }
        return s;
    }
    if (length >= 3) {
        s.present = true;
        s.keyByte = sense[2];
    }
    if (length >= 14) {
        s.asc = sense[12];
        s.ascq = sense[13];
    }
    if (length >= 18 && (sense[15] & 0x80)) {
        s.progressValid = true;
        s.progress = static_cast<uint16_t>(sense[16] << 8 | sense[17]);
    }
    return s;
}

bool qrmSensePowerOnReset(const uint8_t* sense, uint32_t length)
{
    if (length == 0)
        return false;
    SenseInfo s = qrmSenseNormalise(sense, length);
    if (s.descriptor)
        return length >= 8 && s.keyByte == 6;
    return length > 13 && s.keyByte == 6;
}
