/*
 * Builds, checksums and checks the fixed-layout history file. A table-driven CRC-32, with its
 * table built at compile time, seals copies. history_file_problem checks the header words and the
 * exact size, the checksum when asked, and then every ring index, kept row and outage, so that
 * history_row and history_outage stay inside their arrays. history_read copies the live file
 * between its change counters and checks it unsealed. history_period walks a level's rows newest
 * first, and the weighted median sorts its inputs in place.
 */
#include "rules/history_file.h"

#include <cstdio>
#include <cstring>

#include "rules/mapped_copy.h"

namespace {

// Each table entry is its byte shifted through eight steps of the reflected polynomial, one bit
// per step.
constexpr uint32_t crc_entry(uint32_t n)
{
    uint32_t c = n;
    for (int k = 0; k < 8; ++k)
        c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    return c;
}

struct CrcTable {
    uint32_t entries[256];
    constexpr CrcTable() : entries()
    {
        for (uint32_t n = 0; n < 256; ++n)
            entries[n] = crc_entry(n);
    }
};
constexpr CrcTable CRC_TABLE;

uint32_t crc_add(uint32_t crc, const uint8_t* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        crc = CRC_TABLE.entries[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

bool row_sound(const HistoryRow& row)
{
    // history_period relies on available not exceeding monitored, which keeps its share of a
    // partly counted row within that row.
    return row.answered <= row.probes && row.available_seconds <= row.monitored_seconds;
}

} // namespace

void history_file_init(HistoryFile& file, time_t now)
{
    // Zeroing leaves every count, the checksum and both change counters at 0.
    memset(&file, 0, sizeof file);
    file.magic = HISTORY_MAGIC;
    file.version = HISTORY_VERSION;
    file.byte_order = HISTORY_BYTE_ORDER;
    file.size = sizeof file;
    file.begun_time = now;
    file.saved_time = now;
    file.minute_stride = 1;
    // newest starts at the last slot, so one step forward modulo the capacity lands on slot 0.
    file.outage_newest = HISTORY_OUTAGES - 1;
    for (int level = 0; level < HISTORY_LEVELS; ++level)
        file.levels[level].newest = HISTORY_CAPACITY[level] - 1;
}

uint32_t history_file_checksum(const HistoryFile& file)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&file);
    const size_t at = offsetof(HistoryFile, checksum);
    const uint8_t zero[sizeof file.checksum] = {};
    // The checksum field is fed in as zero bytes, so the value stored there never affects the
    // result. The start value and final XOR are all ones.
    uint32_t crc = crc_add(0xffffffffu, bytes, at);
    crc = crc_add(crc, zero, sizeof zero);
    crc = crc_add(crc, bytes + at + sizeof zero, sizeof file - at - sizeof zero);
    return crc ^ 0xffffffffu;
}

const char* history_file_problem(const void* bytes, size_t length, bool sealed)
{
    uint32_t head[4] = {};
    // The words are copied out before they are read, so the input bytes need no alignment. Input
    // shorter than the four words is rejected just below.
    memcpy(head, bytes, length < sizeof head ? length : sizeof head);
    // The words are magic, version, byte order and size. A file written with the other byte order
    // reads its byte-order word reversed and fails here.
    if (length < sizeof head || head[0] != HISTORY_MAGIC || head[2] != HISTORY_BYTE_ORDER)
        return "it is of an unknown format";
    // The version is tested before the size, so a newer file is reported as newer rather than as
    // an unknown format.
    if (head[1] > HISTORY_VERSION)
        return "it is of a newer version";
    if (head[1] != HISTORY_VERSION || head[3] != sizeof(HistoryFile))
        return "it is of an unknown format";
    if (length < sizeof(HistoryFile))
        return "it is truncated";
    if (length > sizeof(HistoryFile))
        return "it is damaged";
    const auto& file = *static_cast<const HistoryFile*>(bytes);
    // The live file is checked unsealed, because its checksum is 0 while it is being updated in
    // place.
    if (sealed && file.checksum != history_file_checksum(file))
        return "it is damaged";
    // Each index and count must lie within its array. A stride of 0 is refused.
    bool sound = file.outage_count <= HISTORY_OUTAGES && file.outage_newest < HISTORY_OUTAGES
              && file.minute_sample_count <= HISTORY_MINUTE_SAMPLES && file.minute_stride > 0;
    for (int level = 0; level < HISTORY_LEVELS && sound; ++level) {
        const HistoryLevel& l = file.levels[level];
        sound = l.count <= HISTORY_CAPACITY[level] && l.newest < HISTORY_CAPACITY[level]
             && l.part_count <= HISTORY_PARTS;
        // Only rows within count are checked; the remaining slots may hold anything.
        for (uint32_t k = 0; k < l.count && sound; ++k)
            sound = row_sound(history_row(file, level, k));
    }
    for (uint32_t k = 0; k < file.outage_count && sound; ++k)
        sound = history_outage(file, k).kind < OUTAGE_KINDS;
    return sound ? nullptr : "it is damaged";
}

bool history_copy_path(char* out, size_t size, const char* ledger_copy)
{
    constexpr const char* SUFFIX = ".availability";
    const size_t length = strlen(ledger_copy), suffix = strlen(SUFFIX);
    const char* slash = strrchr(ledger_copy, '/');
    const size_t name_at = slash != nullptr ? size_t(slash - ledger_copy) + 1 : 0;
    // For example, "/data/x.availability" becomes "/data/x.history" and "a.db" becomes
    // "a.db.history". A name that is exactly ".availability" keeps it, giving
    // ".availability.history".
    const bool replace = length - name_at > suffix && strcmp(ledger_copy + length - suffix, SUFFIX) == 0;
    const int made = snprintf(out, size, "%.*s.history", int(replace ? length - suffix : length), ledger_copy);
    return made > 0 && size_t(made) < size;
}

HistoryPeriod history_period(const HistoryFile& file, int level, uint64_t seconds)
{
    HistoryPeriod period = {0, 0};
    const HistoryLevel& l = file.levels[level];
    // Rows are summed newest first until the requested seconds are covered or the rows run out.
    for (uint32_t k = 0; k < l.count && period.monitored_seconds < seconds; ++k) {
        const HistoryRow& row = history_row(file, level, k);
        const uint64_t wanted = seconds - period.monitored_seconds;
        if (row.monitored_seconds <= wanted) {
            period.monitored_seconds += row.monitored_seconds;
            period.available_seconds += row.available_seconds;
        } else {
            period.monitored_seconds += wanted;
            // A row of 60 monitored and 45 available seconds, with 20 seconds wanted, adds
            // 45*20/60 = 15. The 64-bit product cannot overflow.
            period.available_seconds += uint64_t(row.available_seconds) * wanted / row.monitored_seconds;
        }
    }
    return period;
}

// Sorts values and their weights together in ascending order, which reorders the caller's arrays.
int32_t history_weighted_median(int32_t* values, uint32_t* weights, uint32_t count)
{
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        total += weights[i];
        // In place, by insertion: at most HISTORY_PARTS of them.
        for (uint32_t j = i; j > 0 && values[j - 1] > values[j]; --j) {
            const int32_t value = values[j - 1];
            values[j - 1] = values[j];
            values[j] = value;
            const uint32_t weight = weights[j - 1];
            weights[j - 1] = weights[j];
            weights[j] = weight;
        }
    }
    uint64_t reached = 0;
    for (uint32_t i = 0; i < count; ++i) {
        reached += weights[i];
        // For values {10,20,30} with weights {1,1,2}, the total is 4; the running sum reaches 2 at
        // 20, and 2*2 >= 4, so the result is 20. With zero total weight nothing is returned here.
        if (total > 0 && reached * 2 >= total)
            return values[i];
    }
    return -1;
}

bool history_read(const char* path, HistoryFile* out)
{
    // mapped_copy is given the offsets of the two change counters that bracket each change. The
    // copy is then checked unsealed, since the live file carries no checksum.
    return mapped_copy(path, out, sizeof *out, offsetof(HistoryFile, changes_begun), offsetof(HistoryFile, changes_done))
        && history_file_problem(out, sizeof(HistoryFile), false) == nullptr;
}
