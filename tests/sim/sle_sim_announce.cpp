// Announcing and seeking on the air: the enabled announce sets of one
// controller become announce reports (0x180B) at every seeking controller.
//
// Reports are sent when something changes, not on a clock: when a seeker
// starts seeking it hears every enabled set once; when a set is enabled, or
// gets complete new data while enabled, every seeker hears it once. A
// disabled set is heard no more. A passive seek hears the announce data; an
// active seek (any PHY entry of seek type 1) also hears the seek-response
// data of sets whose announce mode is 2 or more.
//
// Report parameters: u8 event type (bits 0-4) and data status (bits 5-6:
// 0 complete, 1 more reports of this data follow); u8 address type and the
// 6-byte address the set announces with; u8 direct address type and 6 bytes
// (zero); 6 zero bytes; i8 RSSI (the seeker's setting); u8 data length; the
// data, at most 255 bytes per report. Event type: bit 0 connectable (the
// set's role is not 2), bit 1 the set answers seeks (mode 2 or more), bit 3
// a seek-response report.
#include <algorithm>

#include "sle_sim_air.h"
#include "sle_sim_controller.h"

namespace sle::sim {
namespace {

constexpr size_t kSetParamsLen = 49;
constexpr size_t kReportChunk = 255;
constexpr uint8_t kConnectable = 0x01;
constexpr uint8_t kAnswersSeek = 0x02;
constexpr uint8_t kSeekResponse = 0x08;

void add_reports(std::vector<Packet> &out, const Controller::Announcement &a, uint8_t event_type,
                 const std::vector<uint8_t> &data, int8_t rssi) {
    size_t at = 0;
    do {
        const size_t n = std::min(kReportChunk, data.size() - at);
        const bool more = at + n < data.size();
        Params p;
        p.u8(uint8_t((event_type & 0x1F) | (more ? 0x20 : 0x00))).u8(a.addr_type).bytes(a.addr);
        p.u8(0).zeros(6).zeros(6).u8(uint8_t(rssi)).u8(uint8_t(n));
        p.bytes(std::span(data).subspan(at, n));
        out.push_back(event(NOX_EVT_ADV_REPORT, p.done()));
        at += n;
    } while (at < data.size());
}

}  // namespace

std::vector<Controller::Announcement> Controller::announcements(std::optional<uint8_t> handle) const {
    std::lock_guard lock(mu_);
    std::vector<Announcement> out;
    for (const auto &[h, set] : state_.announce) {
        if (!set.enabled || set.params.size() < kSetParamsLen || (handle && *handle != h)) continue;
        Announcement a;
        a.handle = h;
        a.mode = set.params[1];
        a.addr_type = set.params[10];
        std::copy_n(set.params.begin() + 12, 6, a.addr.begin());
        a.event_type = uint8_t((set.params[2] != 2 ? kConnectable : 0) | (a.mode >= 2 ? kAnswersSeek : 0));
        a.data = set.data;
        a.seek_response = set.seek_response;
        a.from = this;
        a.version = set.version;
        out.push_back(std::move(a));
    }
    return out;
}

void Controller::hear(const std::vector<Announcement> &heard) {
    std::vector<Packet> out;
    {
        std::lock_guard lock(mu_);
        if (!bound_ || !state_.seeking || state_.seek_start_pending) return;
        const auto &sp = state_.seek_params;
        const size_t n = sp.size() >= 3 ? (sp.size() - 3) / 5 : 0;
        const bool active =
            std::any_of(sp.begin() + std::min<size_t>(3, sp.size()), sp.begin() + std::min<size_t>(3 + n, sp.size()),
                        [](uint8_t t) { return t == 1; });
        for (const auto &a : heard) {
            uint64_t &version = state_.heard[{a.from, a.handle}];
            if (version == a.version) continue;
            version = a.version;
            add_reports(out, a, a.event_type, a.data, settings_.rssi);
            if (active && a.mode >= 2 && !a.seek_response.empty())
                add_reports(out, a, uint8_t(a.event_type | kSeekResponse), a.seek_response, settings_.rssi);
        }
    }
    for (const auto &p : out) send_now(encode(p), &p);
}

void Air::announce(Controller &from, uint8_t handle) {
    std::lock_guard lock(mu_);
    const auto heard = from.announcements(handle);
    if (heard.empty()) return;
    for (const auto &m : members_)
        if (m.ctrl != &from) m.ctrl->hear(heard);
}

void Air::seek_started(Controller &seeker) {
    std::lock_guard lock(mu_);
    {
        std::lock_guard l(seeker.mu_);
        seeker.state_.seek_start_pending = false;
    }
    for (const auto &m : members_) {
        if (m.ctrl == &seeker) continue;
        const auto heard = m.ctrl->announcements();
        if (!heard.empty()) seeker.hear(heard);
    }
}

}  // namespace sle::sim
