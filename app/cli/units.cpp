/*
 * Finds the connected units by pairing output and input ports, and gives each an id. Ports whose
 * name carries the device name are grouped by place and copy number, and a group becomes a unit
 * only when it has exactly one port in each direction. The units are then sorted, and the ports
 * left over are listed as strays. The lookups at the end search a finished scan and return
 * pointers into it, so the scan must outlive them and its unit list must stay unchanged.
 */
#include "app/cli/units.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <tuple>

#include "app/device_discovery.h"
#include "res/strings.h"

std::string Unit::Name() const {
    // A number above 20 answers to no copy; the port's own name says which.
    return instance > 0 ? DeviceNameFor(instance) : std::string(texts::kDeviceName) + " (...)";
}

// A name without a usable number in brackets counts as copy 1. "(3)" gives 3 and "(21)" gives 0,
// while "(03)" and "(12345)" are not taken as numbers and the search goes on behind them.
int AnswersTo(const std::string& portName) {
    const std::string base = texts::kDeviceName;
    if (!PortNameMatches(portName, base)) return -1;
    // "MERQ TRV-62 (n)": the number in brackets right after the name.
    for (size_t at = portName.find(base + " ("); at != std::string::npos; at = portName.find(base + " (", at + 1)) {
        // Skips the name, the space and the opening bracket.
        size_t end = at + base.size() + 2;
        int number = 0;
        size_t digits = 0;
        // Four digits at most, so the number can't overflow however long the name's digits run.
        while (end < portName.size() && std::isdigit(static_cast<unsigned char>(portName[end])) && digits < 4) {
            number = number * 10 + (portName[end] - '0');
            ++end;
            ++digits;
        }
        if (digits > 0 && end < portName.size() && portName[end] == ')' && portName[at + base.size() + 2] != '0') {
            return number >= 2 && number <= 20 ? number : 0;
        }
    }
    return 1;
}

namespace {

struct Side {
    int index;
    std::string name;
    midi::PortPlace place;
    // False when the service couldn't tell the place; the port is then grouped under an empty
    // place, with its number alone.
    bool placed;
};

}  // namespace

UnitScan ScanUnits(midi::MidiService& service, midi::MidiOutPort& out, midi::MidiInPort& in) {
    UnitScan scan;
    scan.ports = ScanPorts(out, in, 1);
    // Ports of one unit share their place (the backend's unit) and their number.
    using Key = std::tuple<std::string, int>;
    std::map<Key, std::vector<Side>> outs, ins;
    // The map sorts its keys, so the order of the ports has to be kept apart. Only output ports
    // add to it: a group with inputs alone can't become a unit.
    std::vector<Key> order;  // as the output ports come
    const auto collect = [&](const std::vector<std::string>& names, bool input, std::map<Key, std::vector<Side>>& into) {
        for (size_t i = 0; i < names.size(); ++i) {
            const int number = AnswersTo(names[i]);
            if (number < 0) continue;
            // The position in the name list is the port number that the service is asked about and
            // that the unit keeps.
            Side side{static_cast<int>(i), names[i], {}, false};
            side.placed = input ? service.InGetPlace(static_cast<unsigned>(i), &side.place)
                                : service.OutGetPlace(static_cast<unsigned>(i), &side.place);
            const Key key{side.placed ? side.place.unit : std::string(), number};
            if (!input && outs.find(key) == outs.end()) order.push_back(key);
            // Comes last because it moves the side away, and because the test above must still
            // find a new key missing.
            into[key].push_back(std::move(side));
        }
    };
    collect(scan.ports.outWholeNames, false, outs);
    collect(scan.ports.inWholeNames, true, ins);

    std::map<std::string, int> groupsOfPlace;
    // Counts the different copy numbers at one place. With copies 1 and 2 behind the same client
    // the count is 2, and the place alone would give both the same id.
    for (const Key& key : order) ++groupsOfPlace[std::get<0>(key)];
    for (const Key& key : order) {
        const std::vector<Side>& o = outs[key];
        const auto found = ins.find(key);
        // With two ports of one direction there is no telling which belongs to the other side, so
        // the group is left to the strays.
        if (o.size() != 1 || found == ins.end() || found->second.size() != 1) continue;
        const Side& i = found->second.front();
        Unit unit;
        unit.instance = std::get<1>(key);
        unit.outIndex = o.front().index;
        unit.inIndex = i.index;
        unit.outName = o.front().name;
        unit.inName = i.name;
        // One held port is enough, since a job needs both.
        unit.inUse = o.front().place.heldByUpdater || i.place.heldByUpdater;
        const std::string& place = std::get<0>(key);
        if (!o.front().placed) {
            unit.id = "port:" + unit.outName;
        } else if (place.rfind("seq:", 0) == 0) {
            unit.id = "seq:" + o.front().place.address;  // the client's port the updater sends to
        } else if (groupsOfPlace[place] == 1) {
            unit.id = place;
        } else {
            // One place with several devices (a bridge's client on JACK): by the port.
            unit.id = place + "/" + o.front().place.address;
        }
        scan.units.push_back(std::move(unit));
    }
    // By the copy number their names carry (the order they were plugged in,
    // on the sequencer), then by id.
    std::stable_sort(scan.units.begin(), scan.units.end(), [](const Unit& a, const Unit& b) {
        // Instance 0, a number outside the known copies, sorts as 1000 and so comes after copy 20.
        const int x = a.instance == 0 ? 1000 : a.instance, y = b.instance == 0 ? 1000 : b.instance;
        return x != y ? x < y : a.id < b.id;
    });
    // What made no unit.
    for (const auto* sides : {&outs, &ins}) {
        for (const auto& [key, list] : *sides) {
            bool used = false;
            for (const Unit& unit : scan.units) {
                for (const Side& side : list) {
                    // Outputs and inputs are numbered separately, so each is compared only with
                    // the index of its own direction.
                    used = used || (sides == &outs ? unit.outIndex : unit.inIndex) == side.index;
                }
            }
            // A group that made a unit has just one port in this direction, so skipping the whole
            // group loses no stray.
            if (used) continue;
            for (const Side& side : list) scan.strayPorts.push_back(side.name);
        }
    }
    return scan;
}

const Unit* FindUnit(const UnitScan& scan, const std::string& id) {
    for (const Unit& unit : scan.units) {
        if (unit.id == id) return &unit;
    }
    return nullptr;
}

const Unit* UnitOfPorts(const UnitScan& scan, int outIndex, int inIndex) {
    for (const Unit& unit : scan.units) {
        // Both must match: the output of one unit with the input of another gives null.
        if (unit.outIndex == outIndex && unit.inIndex == inIndex) return &unit;
    }
    return nullptr;
}
