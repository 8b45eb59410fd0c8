#include "SimOptions.h"

#include "PortMap.h"

#include <charconv>
#include <functional>
#include <map>
#include <random>

const char* const HelpText = R"(Usage: orvale-sensor-sim [OPTION]...
A simulated Orvale liquid-level sensor on a pseudo-terminal, for trying and testing
orvale-monitor without a sensor. It registers its device under a COM name in the monitor's
port map ($XDG_CONFIG_HOME/orvale-monitor/ports, by default ~/.config/orvale-monitor/ports),
answers requests like a sensor and logs every request and answer on standard output.

The sensor:
  --as COMn            the COM name to register (default COM1); an existing link whose
                       device is present is never replaced
  --address N          the sensor's address, 1..254 (default 1); requests for address 0
                       reach every sensor
  --capacity LITRES    tank capacity, 1..65535 (default 1000); the filling in litres is
                       this share of it
  --reply-delay MS     time from a request to its answer (default 10)

Faults (RATE is the share of answers it spoils, 0..1; 1 spoils every answer):
  --wrong-check RATE   the check byte is wrong
  --line-break RATE    filling answers carry the fault code FF ("Обрыв связи...")
  --sensor-fault RATE  filling answers carry the fault code FE ("Неисправность ДУЖ...")
  --split RATE         a 60 ms pause inside the answer, so it arrives in two parts
  --merged RATE        the answer goes out twice back to back, so both arrive as one
  --garbage RATE       a burst of random bytes 60 ms before the answer
  --silence RATE       no answer at all
  --seed N             seed of the random draws, for a repeatable run (default: random)

Load and line:
  --noise              send random bytes all the time at the line's full rate
                       (1920 bytes/s, 19200 baud); requests are still answered
  --unsolicited MS     send a tank-filling answer every MS milliseconds, unasked
  --drop-after MS      close the line MS milliseconds after it comes up (the monitor sees
                       a hang-up) and remove the COM name's link
  --return-after MS    after a drop, come back on a new pseudo-terminal under the same
                       COM name MS milliseconds later; without it the line stays down
                       until the next SIGUSR1
  --help               show this text and exit

Signals: SIGUSR1 drops the line when it is up and brings it back when it is down.
SIGINT (Ctrl-C), SIGTERM and SIGHUP end the simulator; SIGINT and SIGHUP stay ignored
when it was started with them ignored (a background job of a script, nohup).

The simulator also ends at the end of its standard input when that is a terminal (Ctrl-D)
in the foreground or a pipe, so a parent can tie its life to a pipe; any other standard
input (/dev/null, a file, a terminal while in the background) is not read.
On exit it removes its link, unless the link has been changed to lead elsewhere.
)";

namespace {

long long Number(const std::string& option, const std::string& text, long long low,
                 long long high) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < low ||
        value > high)
        throw OptionError(option + " wants a whole number from " + std::to_string(low) + " to " +
                          std::to_string(high) + ", not '" + text + "'");
    return value;
}

double Rate(const std::string& option, const std::string& text) {
    std::size_t used = 0;
    double value = -1;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
    }
    if (used != text.size() || !(value >= 0 && value <= 1))
        throw OptionError(option + " wants a rate from 0 to 1, not '" + text + "'");
    return value;
}

milliseconds Interval(const std::string& option, const std::string& text) {
    return milliseconds(Number(option, text, 1, 24LL * 3600 * 1000));
}

using ValueSetter = std::function<void(SimOptions&, const std::string& option, const std::string&)>;

ValueSetter FaultRate(double FaultRates::*rate) {
    return [rate](SimOptions& o, const std::string& option, const std::string& text) {
        o.sensor.faults.*rate = Rate(option, text);
    };
}

const std::map<std::string, ValueSetter>& ValueOptions() {
    static const std::map<std::string, ValueSetter> options{
        {"--as",
         [](SimOptions& o, const std::string& option, const std::string& text) {
             if (!PortLinkName(text))
                 throw OptionError(option + " wants a COM name such as COM1, not '" + text + "'");
             o.comName = text;
         }},
        {"--address",
         [](SimOptions& o, auto& option, auto& text) {
             o.sensor.address = int(Number(option, text, 1, 254));
         }},
        {"--capacity",
         [](SimOptions& o, auto& option, auto& text) {
             o.sensor.capacityLitres = int(Number(option, text, 1, 65535));
         }},
        {"--reply-delay",
         [](SimOptions& o, auto& option, auto& text) {
             o.sensor.replyDelay = milliseconds(Number(option, text, 0, 10000));
         }},
        {"--seed",
         [](SimOptions& o, auto& option, auto& text) {
             o.sensor.seed = std::uint32_t(Number(option, text, 0, UINT32_MAX));
         }},
        {"--wrong-check", FaultRate(&FaultRates::wrongCheck)},
        {"--line-break", FaultRate(&FaultRates::lineBreak)},
        {"--sensor-fault", FaultRate(&FaultRates::sensorFault)},
        {"--split", FaultRate(&FaultRates::split)},
        {"--merged", FaultRate(&FaultRates::merged)},
        {"--garbage", FaultRate(&FaultRates::garbage)},
        {"--silence", FaultRate(&FaultRates::silence)},
        {"--unsolicited",
         [](SimOptions& o, auto& option, auto& text) {
             o.unsolicitedEvery = Interval(option, text);
         }},
        {"--drop-after",
         [](SimOptions& o, auto& option, auto& text) {
             o.dropAfter = Interval(option, text);
         }},
        {"--return-after",
         [](SimOptions& o, auto& option, auto& text) {
             o.returnAfter = Interval(option, text);
         }},
    };
    return options;
}

} // namespace

SimOptions ParseOptions(const std::vector<std::string>& arguments) {
    SimOptions options;
    options.sensor.seed = std::random_device{}();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string option = arguments[i];
        if (option == "--help") {
            options.help = true;
            continue;
        }
        if (option == "--noise") {
            options.noise = true;
            continue;
        }
        std::string value;
        const auto equals = option.find('=');
        const auto setter = ValueOptions().find(option.substr(0, equals));
        if (setter == ValueOptions().end())
            throw OptionError("unknown option '" + option + "'");
        if (equals != std::string::npos) {
            value = option.substr(equals + 1);
            option.resize(equals);
        } else if (i + 1 < arguments.size()) {
            value = arguments[++i];
        } else {
            throw OptionError(option + " wants a value");
        }
        setter->second(options, option, value);
    }
    return options;
}
