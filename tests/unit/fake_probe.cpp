/*
 * Stands in for the probe layer in unit tests: echo_probe and hosts_probe replay outcomes queued
 * in the global fake_probe instead of sending packets. echo_probe records each call's arguments,
 * takes the next scripted outcome and advances fake_host.now by its duration. hosts_probe takes
 * the next queued cycle of per-host replies. Tests call fake_probe_reset, then queue outcomes
 * before probing.
 */
#include "tests/unit/fake_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "host/fake_host.h"

FakeProbe fake_probe;

void fake_probe_reset()
{
    fake_probe = FakeProbe{};
}

void fake_probe_push(ProbeResult result, uint32_t rtt_usec, unsigned duration_seconds)
{
    fake_probe.script.push_back({result, rtt_usec, duration_seconds});
}

ProbeResult echo_probe(const char* address, uint32_t payload_size, uint32_t timeout_seconds,
                       uint32_t* rtt_out)
{
    fake_probe.calls.push_back({address, payload_size, timeout_seconds});
    // With the script used up, every further call reports no reply and no time passes.
    if (fake_probe.script.empty())
        return PROBE_NO_REPLY;
    ScriptedOutcome outcome = fake_probe.script.front();
    fake_probe.script.pop_front();
    fake_host.now += outcome.duration_seconds;
    // rtt_out is written only on a reply.
    if (outcome.result == PROBE_REPLY)
        *rtt_out = outcome.rtt_usec;
    return outcome.result;
}

void probe_session_close() {}

ProbeResult hosts_probe(const HostList& hosts, uint32_t, uint32_t, HostReply* replies)
{
    std::vector<HostReply> cycle;
    if (!fake_probe.host_cycles.empty()) {
        cycle = fake_probe.host_cycles.front();
        fake_probe.host_cycles.pop_front();
    }
    for (uint32_t i = 0; i < hosts.count; ++i)
        replies[i] = i < cycle.size() ? cycle[i] : HostReply{false, 0};
    return PROBE_REPLY;
}

// Host i is 192.0.2.(i + 1).
const sockaddr_storage& hosts_address(uint32_t index)
{
    // One static slot per index keeps each returned reference valid; index must be below
    // HOSTS_MAX.
    static sockaddr_storage addresses[HOSTS_MAX];
    auto& address = reinterpret_cast<sockaddr_in&>(addresses[index]);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0xC0000201u + index);
    return addresses[index];
}
