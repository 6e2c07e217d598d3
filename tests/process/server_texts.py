"""The server's answer texts and time bounds as the tests see them."""

NO_RESULTS = b"; no results for "  # then the name: the answer for a name without records
TOO_LONG = b"; query too long: at most 65536 bytes, its line end included"

REQUEST_TIMEOUT = 15.0  # seconds: the messaging library's time-out for one daemon request
QUERY_WAIT_LIMIT = 20.0  # seconds: the longest one query waits, from its intake
IDLE_TIMEOUT = 30.0  # seconds: a silent connection is closed after this long
