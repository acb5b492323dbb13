// Writes the packets and structures of the codec's test tables as seed
// files of fuzz_hci_codec, and a file listing them for -seed_inputs=@list.
//   hci_codec_seeds <seed directory> <list file>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hci_codec_fuzz_input.h"
#include "hci_command_cases.h"
#include "hci_event_cases.h"

// Turns the rows of the four tables into fuzzer inputs. One counter numbers the files across the
// tables, so a row added early renames the seeds after it.
int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <seed directory> <list file>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    std::string list;
    size_t count = 0;
    auto write = [&](const std::vector<uint8_t> &input) {
        const std::filesystem::path file = dir / ("seed_" + std::to_string(count++));
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(input.data()), long(input.size()));
        // libFuzzer splits the list at commas, so none may come before the first name.
        list += (list.empty() ? "" : ",") + file.string();
    };

    using hci_cases::Outcome;
    for (const auto &row : hci_cases::event_rows()) {
        write(hci_fuzz::event_input(row.index, hci_cases::event_packet(row, row.params)));
        // A second seed from the same event: its parameters are cut to the row's short length and
        // wrapped in a packet again.
        hci_cases::Bytes cut(row.params.begin(), row.params.begin() + row.short_variant.len);
        // For this outcome the first remaining parameter byte becomes the status that the row
        // gives, so len must be at least 1.
        if (row.short_variant.outcome == Outcome::kStatusOnly) cut[0] = row.short_variant.status;
        write(hci_fuzz::event_input(row.index, hci_cases::event_packet(row, cut)));
    }
    for (const auto &row : hci_cases::command_rows()) {
        write(row.has_structure ? hci_fuzz::command_input(row.opcode, row.structure)
                                : hci_fuzz::bare_command_input(row.opcode, 0));
    }
    for (const auto &row : hci_cases::bound_rows()) write(hci_fuzz::command_input(row.opcode, row.structure));
    // Refused nodes serve as seeds too; one without a structure carries the length it claims.
    for (const auto &row : hci_cases::refusal_rows()) {
        write(row.has_structure ? hci_fuzz::command_input(row.opcode, row.structure)
                                : hci_fuzz::bare_command_input(row.opcode, row.plen));
    }
    std::ofstream(argv[2]) << list;
    return 0;
}
