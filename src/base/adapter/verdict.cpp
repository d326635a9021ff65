#include "base/adapter/verdict.h"

#include <algorithm>
#include <iterator>
#include <variant>

namespace {

constexpr std::string_view ERROR_COUNTERS[] = {
    "tx_error_summary", "underflow",       "excess_collisions", "late_collision",     "no_carrier",
    "loss_of_carrier",  "tx_jabber_timeout", "rx_error_summary", "fifo_overflow",     "crc_error",
    "rx_watchdog_jabber", "collision_seen", "frame_too_long",    "runt_frame",         "descriptor_error",
    "non_echo_packets", "string_cmp_error", "tx_time_out",       "echo_time_out",
};

// The wake-up tests' last states: the target's shut-down request, the sender's last wake frame.
constexpr int TARGET_LAST_STATE = 7;
constexpr int SENDER_LAST_STATE = 5;

Verdict pass() { return {VERDICT_PASS, ""}; }
Verdict fail(std::string why) { return {VERDICT_FAIL, std::move(why)}; }
Verdict not_run(std::string why) { return {VERDICT_NOT_RUN, std::move(why)}; }

bool ended_by_keys_or_signal(const std::string& outcome) { return outcome == "interrupted" || outcome == "keys ended"; }

Verdict function_test(const ResultRecord& r, const FunctionTestResult& d) {
    for (const FunctionTestRow& row : d.rows)
        if (!row.passed) return fail(row.name + ": " + (row.message.empty() ? "FAIL" : row.message));
    if (r.outcome == "pass") return pass();
    if (r.outcome == "refused") return fail("refused: the card was not initialized");
    if (r.outcome == "card not reachable") return fail(r.outcome);
    if (d.rows.empty()) return not_run(r.outcome);
    return fail(r.outcome + " after " + std::to_string(d.rows.size()) + " rows");
}

Verdict network_run(const ResultRecord& r, const NetworkRunResult& d) {
    if (r.outcome == "no responder" || r.outcome == "time-out") return fail(r.outcome);
    if (d.frames_sent == 0 && d.frames_received == 0) return not_run("no frame sent or received");
    std::string why;
    if (d.frames_sent != d.frames_received)
        why = std::to_string(d.frames_sent) + " frames sent, " + std::to_string(d.frames_received) + " received";
    for (const auto& [name, value] : d.counters) {
        if (value == 0 || !network_error_counter(name)) continue;
        if (!why.empty()) why += ", ";
        why += name + " " + std::to_string(value);
    }
    return why.empty() ? pass() : fail(why);
}

Verdict wake_up_test(const ResultRecord& r, const WakeUpResult& d) {
    if (!d.failure.empty()) return fail(d.failure);
    int last = d.side == "target" ? TARGET_LAST_STATE : SENDER_LAST_STATE;
    if (r.outcome == "pass" && d.state == last) return pass();
    if (r.outcome == "fail") return fail(d.final_row.empty() ? r.outcome : d.final_row);
    if (d.state == 0) return not_run(r.outcome + " before the partner answered");
    return fail(r.outcome + " at " + (d.final_row.empty() ? "state " + std::to_string(d.state) : d.final_row));
}

Verdict programming(const ResultRecord& r, const EepromResult& d) {
    bool programmed = r.outcome.rfind("programmed", 0) == 0;
    if (programmed && d.verify == "ok" && d.words_failed == 0) return pass();
    if (programmed) return fail(d.words_failed != 0 ? std::to_string(d.words_failed) + " writes did not end"
                                                    : "verify " + (d.verify.empty() ? "not done" : d.verify));
    if (r.function == "production_run" &&
        (r.outcome == "template written" || r.outcome == "selection quit" ||
         (ended_by_keys_or_signal(r.outcome) && d.words_written == 0)))
        return not_run(r.outcome);
    if (r.function == "eeprom_upload" && (r.outcome == "declined" || r.outcome == "no file")) return not_run(r.outcome);
    std::string why = r.outcome;
    if (!d.verify.empty() && d.verify != "ok") why += ": " + d.verify;
    else if (!d.problem.empty()) why += ": " + d.problem;
    return fail(why);
}

}  // namespace

bool network_error_counter(std::string_view name) {
    return std::find(std::begin(ERROR_COUNTERS), std::end(ERROR_COUNTERS), name) != std::end(ERROR_COUNTERS);
}

Verdict judge_record(const ResultRecord& r) {
    if (const auto* d = std::get_if<FunctionTestResult>(&r.details)) return function_test(r, *d);
    if (const auto* d = std::get_if<NetworkRunResult>(&r.details)) return network_run(r, *d);
    if (const auto* d = std::get_if<WakeUpResult>(&r.details)) return wake_up_test(r, *d);
    if (const auto* d = std::get_if<EepromResult>(&r.details)) {
        if (r.function == "eeprom_download")
            return r.outcome == "saved" ? pass() : fail(r.outcome + (d->problem.empty() ? "" : ": " + d->problem));
        return programming(r, *d);
    }
    if (std::holds_alternative<PortSelectResult>(r.details))
        return r.outcome == "chosen" ? pass() : not_run(r.outcome);
    return fail("no details of a known function");
}
