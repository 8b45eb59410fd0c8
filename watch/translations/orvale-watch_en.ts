<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>orvale::PortPicker</name>
    <message>
        <source>&amp;Look again</source>
        <translation>&amp;Look again</translation>
    </message>
    <message>
        <source>orvale watch: which port?</source>
        <translation>orvale watch: which port?</translation>
    </message>
    <message>
        <source>No port was watched before. Pick the port the sensors are on and their addresses; they are remembered for the next start.</source>
        <translation>No port was watched before. Pick the port the sensors are on and their addresses; they are remembered for the next start.</translation>
    </message>
    <message>
        <source>Port</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>Device</source>
        <translation>Device</translation>
    </message>
    <message>
        <source>State</source>
        <translation>State</translation>
    </message>
    <message>
        <source>Ports</source>
        <translation>Ports</translation>
    </message>
    <message>
        <source>Addresses:</source>
        <translation>Addresses:</translation>
    </message>
    <message>
        <source>&amp;Watch</source>
        <translation>&amp;Watch</translation>
    </message>
    <message>
        <source>&amp;Addresses:</source>
        <translation>&amp;Addresses:</translation>
    </message>
    <message>
        <source>Pick a port.</source>
        <translation>Pick a port.</translation>
    </message>
</context>
<context>
    <name>orvale::WatchWindow</name>
    <message numerus="yes">
        <source>%n s ago</source>
        <translation>
            <numerusform>%n s ago</numerusform>
            <numerusform>%n s ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n min ago</source>
        <translation>
            <numerusform>%n min ago</numerusform>
            <numerusform>%n min ago</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n h ago</source>
        <translation>
            <numerusform>%n h ago</numerusform>
            <numerusform>%n h ago</numerusform>
        </translation>
    </message>
    <message>
        <source>current</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>STALE: no new reading</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>NO ANSWER to the last request</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>NO LINE: not asked</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>waiting for the first answer</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Address %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Answers:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Check errors:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sensor faults:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No answer:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Line lost:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 l</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>— l</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>no reading yet</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>orvale watch: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Replay of %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Opening %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Pause</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Record</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Record &amp;to:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Record to:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Span:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Span:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Filling over time</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Filling, %</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>address %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>check error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>sensor fault</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>no answer</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Res&amp;ume</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Name the file to record to.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Not recording: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Stop &amp;recording</source>
        <translation type="unfinished"></translation>
    </message>
    <message numerus="yes">
        <source>Recorded %n records to %1</source>
        <translation>
            <numerusform>Recorded %n record to %1</numerusform>
            <numerusform>Recorded %n records to %1</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Recording stopped after %n records: %1</source>
        <translation>
            <numerusform>Recording stopped after %n record: %1</numerusform>
            <numerusform>Recording stopped after %n records: %1</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Recording to %1: %n records</source>
        <translation>
            <numerusform>Recording to %1: %n record</numerusform>
            <numerusform>Recording to %1: %n records</numerusform>
        </translation>
    </message>
    <message>
        <source>STUCK: the file has taken no record for %1 s, %2 records wait</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Not recording</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>10 min</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>1 h</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>8 h</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>all</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connected: %1 (%2)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>LINE LOST: %1 (%2): %3; trying it again every %4 s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>LINE LOST: %1 (%2): %3; not watched any more (--reconnect goes on)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 times the recorded pace</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>as fast as it goes</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Replay of %1: all %2 records shown</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Replay of %1: %2 of %3 records, %4</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>address %1: %2</source>
        <translation>address %1: %2</translation>
    </message>
    <message numerus="yes">
        <source>line down or not asked: %n times</source>
        <translation>
            <numerusform>line down or not asked: %n time</numerusform>
            <numerusform>line down or not asked: %n times</numerusform>
        </translation>
    </message>
    <message>
        <source>Not asked:</source>
        <translation>Not asked:</translation>
    </message>
</context>
</TS>
