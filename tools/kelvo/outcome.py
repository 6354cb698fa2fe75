"""What a conversion came to, from the host's exit status and its journal.

A conversion is complete only when the completion alert was shown and no
other alert was: an alert before it ended the conversion, one after it says
the completion notice did not reach the server."""

from . import journal


def outcome(code, events, server_url, host_output):
    """None when the conversion completed, else a sentence saying what went wrong.
    HOST_OUTPUT is (path as shown, its last lines) of the host's own output."""
    shown = journal.alerts(events)
    done = next((i for i, (key, _) in enumerate(shown) if key == journal.COMPLETE), None)
    before, after = (shown, []) if done is None else (shown[:done], shown[done + 1:])
    if before:
        return failed(*before[0], server_url)
    if after:
        return ("the text is in the document, but the server was not told that the conversion is done: "
                + said(*after[0]))
    return host_problem(code, events, host_output) or (
        None if done is not None else "the host finished without the completion message")


# The English reasons of answers that say no server is there to take the
# file: the balancer's own, with no instance up or one gone mid-answer.
SERVER_DOWN = ("no conversion server is running behind the balancer",
               "the conversion server stopped while answering",
               "the conversion server took too long to answer")


def failed(key, text, server_url):
    if key == journal.CONNECTION_FAILED:
        return f"the conversion server is down or unreachable: the plug-in could not reach {server_url}"
    if key is None and any(reason in text for reason in SERVER_DOWN):
        return f"the conversion server is down or unreachable behind {server_url}: " + text
    if key is None and ("error[" in text or "404 Not Found" in text):
        return "the conversion server refused the file: " + text
    return "the conversion failed: " + said(key, text)


def said(key, text):
    return text if key is None else f"{text} ({key})"


def host_problem(code, events, host_output):
    errors = journal.of_kind(events, "error")
    if errors:
        return f"the host stopped at batch line {errors[0].get('line')}: {errors[0].get('message')}"
    leaks = [e.get("what", "") for e in journal.of_kind(events, "leak")]
    if leaks:
        return "the host still held references at quit: " + "; ".join(leaks[:3])
    if code != 0:
        path, lines = host_output
        return f"the headless host exited with status {code}; its output ({path}):\n{lines}"
    return None
