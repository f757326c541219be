"""Times as the simulated camera's journal and the programs write them
(ISO 8601 UTC, "2027-01-04T18:24:00.564700" or to the millisecond), as
whole microseconds since 1970, for the tests that compare them."""

import datetime


def utc_us(text):
    """Microseconds since 1970 of an ISO 8601 UTC time with 3 or 6 decimals."""
    if len(text) == 23:
        text += "000"
    stamp = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%f")
    stamp = stamp.replace(tzinfo=datetime.timezone.utc)
    delta = stamp - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    return (delta.days * 86400 + delta.seconds) * 1000000 + delta.microseconds


def journal_light(entries):
    """{frame number: (exposure start, end)} of a journal's delivered frames."""
    return {e["frame"]: (utc_us(e["exposure_start_utc"]), utc_us(e["exposure_end_utc"]))
            for e in entries if "exposure_start_utc" in e}
