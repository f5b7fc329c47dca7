/*
 * Builds the names each instruction family accepts and ranks them against a name none accepts.
 * `accepted_names` walks a family's enum from 0 up to its count, lower-casing each canonical name
 * and, except for registers, its aliases. `closest_names` normalises what was written, scores
 * every accepted name by edit distance or containment, and keeps the best few in catalogue order.
 * `other_family_accepting` asks the catalogue lookups of the remaining families, in Read, Command,
 * Register order.
 */
#include "protocol/instruction_names.hpp"

#include "protocol/catalogue.hpp"
#include "protocol/instructions/register.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

namespace kestravo_core::protocol {
namespace {

// Assumes the enum's values run without gaps from 0 to `Count - 1`. The `if constexpr` keeps
// `aliases(item)` from being instantiated for `Register`, so no alias overload is needed for it.
template <class Enum, std::size_t Count>
void add_family(std::vector<std::string>& names, bool with_aliases) {
    for (std::size_t i = 0; i < Count; ++i) {
        const auto item = static_cast<Enum>(i);
        names.push_back(written_form(canonical_name(item)));
        if constexpr (!std::is_same_v<Enum, Register>) {
            if (with_aliases) {
                for (std::string_view alias : aliases(item)) {
                    names.push_back(written_form(alias));
                }
            }
        }
    }
}

/// Edits (insertions, deletions, substitutions, swaps of neighbours) between two texts.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Optimal string alignment distance in three rolling rows: a swap of neighbours costs one
    // edit, so "satrt" against "start" gives 1, not 2 (the swap at i = j = 3 takes before[1] = 0,
    // plus 1).
    std::vector<std::size_t> before(b.size() + 1);  // row i - 2
    std::vector<std::size_t> previous(b.size() + 1);
    std::vector<std::size_t> current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        previous[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        // Rotates the rows so `previous` holds the row just filled and `before` the one ahead of
        // it; the stale `current` is fully rewritten on the next pass.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    // With an empty `a`, this is row 0, so the distance is `b.size()`.
    return previous[b.size()];
}

}  // namespace

// Lowers ASCII letters only; '_', digits and non-ASCII bytes pass unchanged.
std::string written_form(std::string_view canonical) {
    std::string text(canonical);
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::vector<std::string> accepted_names(NameFamily family) {
    std::vector<std::string> names;
    switch (family) {
        case NameFamily::Read: add_family<ReadField, k_read_field_count>(names, true); break;
        case NameFamily::Command:
            add_family<RecorderCommand, k_recorder_command_count>(names, true);
            break;
        case NameFamily::Register: add_family<Register, k_register_count>(names, false); break;
    }
    return names;
}

std::vector<std::string> closest_names(NameFamily family,
                                       std::string_view written,
                                       std::size_t limit) {
    // Compared in the form callers write, as the lookups compare (case and "-" aside).
    const std::string wanted = written_form(normalize_name(written));
    struct Candidate {
        std::size_t rank;  // edits, or past every edit count for a containing name
        std::size_t order;
        std::string name;
    };
    std::vector<Candidate> near;
    const std::vector<std::string> names = accepted_names(family);
    // The tolerance grows with length: "runing_state" (12 characters) allows 4 edits, and any name
    // under 9 characters allows 2.
    const std::size_t allowed = std::max<std::size_t>(2, wanted.size() / 3);
    for (std::size_t order = 0; order < names.size(); ++order) {
        const std::string& name = names[order];
        const std::size_t edits = edit_distance(wanted, name);
        if (edits <= allowed) {
            near.push_back({edits, order, name});
        } else if (wanted.size() >= 3 && name.find(wanted) != std::string::npos) {
            near.push_back({allowed + 1, order, name});
        }
    }
    // Equal ranks fall back to catalogue order, so the suggestions are the same on every run.
    std::stable_sort(near.begin(), near.end(), [](const Candidate& a, const Candidate& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.order < b.order;
    });
    std::vector<std::string> closest;
    for (Candidate& candidate : near) {
        // A `limit` of 0 returns an empty list.
        if (closest.size() == limit) {
            break;
        }
        closest.push_back(std::move(candidate.name));
    }
    return closest;
}

std::optional<NameFamily> other_family_accepting(std::string_view name, NameFamily except) {
    constexpr std::array k_families{NameFamily::Read, NameFamily::Command, NameFamily::Register};
    for (NameFamily family : k_families) {
        if (family == except) {
            continue;
        }
        // Each lookup gets the name as the caller wrote it, so it accepts the same spellings the
        // call itself would.
        const bool accepted = family == NameFamily::Read ? lookup_read_field(name).has_value()
                              : family == NameFamily::Command
                                  ? lookup_recorder_command(name).has_value()
                                  : lookup_register(name).has_value();
        if (accepted) {
            return family;
        }
    }
    return std::nullopt;
}

}  // namespace kestravo_core::protocol
