#pragma once

#include "link/PortCheck.h"

#include <QList>
#include <QString>

namespace orvale {

struct ComPort {
    QString name;
    bool mapped; // through a port map link, else the default device
    PortCheck check;
};

// COM1 to COM14 as `orvale ports` lists them: each opened and closed as the monitor's probe does.
[[nodiscard]] QList<ComPort> ComPorts();
// "free", "missing", "held" ...
[[nodiscard]] QString StateWord(PortState state);
// What the state word leaves to say, after ": "; empty when nothing is left.
[[nodiscard]] QString Details(const PortCheck& check);

} // namespace orvale
