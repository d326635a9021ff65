#include "base/adapter/result_report.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "base/adapter/program_version.h"
#include "base/adapter/verdict.h"
#include "base/eeprom/serial_eeprom.h"
#include "base/model/register_model.h"

ResultCard result_card() {
    ResultCard c{};
    c.bus = static_cast<uint8_t>(adapter.pci_bus);
    c.device = static_cast<uint8_t>(adapter.pci_device);
    c.function = 0;  // the program finds function 0 of each device
    c.vendor_id = vendor_id();
    c.device_id = device_id();
    c.revision = revision_id();
    std::memcpy(c.network_id, adapter.station_address, sizeof c.network_id);
    c.io_base = pci_shadow[PCI_BAR0].value & ~1u;
    c.interrupt_line = irq_line();
    return c;
}

namespace {

ResultRecord make_record(const std::optional<ResultCard>& card, const char* function, const char* outcome,
                         ResultDetails details) {
    char version[16];
    std::snprintf(version, sizeof version, "%d.%02d", PROGRAM_VERSION_MAJOR, PROGRAM_VERSION_MINOR);
    ResultRecord r;
    r.version = version;
    r.function = function;
    r.outcome = outcome;
    r.card = card;
    r.details = std::move(details);
    r.verdict = judge_record(r).verdict;
    return r;
}

}  // namespace

void report_result(const char* function, const char* outcome, ResultDetails details) {
    record_result(make_record(result_card(), function, outcome, std::move(details)));
}

void report_result(const std::optional<ResultCard>& card, const char* function, const char* outcome,
                   ResultDetails details) {
    record_result(make_record(card, function, outcome, std::move(details)));
}

void report_in_progress(const char* function, ResultDetails details) {
    if (!result_records_kept()) return;
    // Its verdict should a signal or the end of the keys cut it short.
    ResultRecord r = make_record(result_card(), function, "interrupted", std::move(details));
    r.outcome.clear();
    record_in_progress(r);
}

std::string network_id_text(const uint8_t* id) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", id[0], id[1], id[2], id[3], id[4], id[5]);
    return buf;
}

std::string image_network_id(const uint8_t* image) {
    // As the start-up loads the station address: a maker's card from the offset at
    // byte 70h, any other card from bytes 14h-19h.
    std::size_t offset = is_maker_card(vendor_id()) ? image[NETID_OFFSET_BYTE] : 0x14;
    uint8_t id[6];
    for (std::size_t i = 0; i < 6; ++i) id[i] = image[(offset + i) & 0xFF];
    return network_id_text(id);
}

