# Names such as latency_p95_ms_at_most, --mqtt-queue or orvale-sensor-sim never break at a
# line's end. The man macros turn hyphenation on again at .TH, after scdoc's .nh: off once more
# after it. And groff breaks a line after a hyphen, never after \-, which man shows as the same
# hyphen. Requests are left as they are.
/^[.']/!s/-/\\-/g
/^\.TH /a .nh
