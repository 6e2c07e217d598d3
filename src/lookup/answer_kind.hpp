// What a lookup's answer tells, for the server's counters and the lookup lines.
#pragma once

// failed: the reply could not be read whole; empty: nothing to send.
enum class AnswerKind { with_records, without_records, daemon_failed, failed, empty };
