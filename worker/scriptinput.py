"""The script's questions to the user, over rendezvous files.

A script that calls input(), reads sys.stdin or calls getpass.getpass()
would otherwise block on the worker's protocol pipe.  `install` replaces
those three with a bridge: each question is written as `req-<n>.json` into
the rendezvous folder `script-input` inside the worker's output folder, and
the engine answers with `reply-<n>.json`.  Whichever side creates
`claim-<n>.json` first settles a question: the engine before it answers, the
worker once its wait is over.  Standard library only: the worker loads this
module beside the user's script.
"""

import builtins
import getpass
import hashlib
import hmac
import io
import json
import os
import sys
import time

DIRNAME = "script-input"
INPUT_WAIT_TIMEOUT = 600.0
TIMEOUT_ENV = "QUORVEL_SCRIPT_INPUT_TIMEOUT"
WORKER_POLL = 0.1
ANSWER_GRACE = 30.0
TAIL_LINES = 40
TAIL_CHARS = 4000
PROMPT_CHARS = 2000
KINDS = ("input", "readline", "read", "getpass")
CONTEXT_VERSION = 1
SECRET_MARK = "<secret>"
EOF_MARK = "<eof>"
CLAIM_ANSWER = "answer"
CLAIM_TIMEOUT = "timeout"
PRIVATE_PROMPT = "[sensitive run: input prompt omitted]"

# The file functions as they were when the worker loaded this module, before
# the build's guards wrapped them: the bridge's own files in the engine's
# output folder are not the script's reads and writes.
_open = io.open
_os_open = os.open
_os_write = os.write
_os_close = os.close
_replace = os.replace
_unlink = os.unlink
_listdir = os.listdir
_mkdir = os.mkdir
_isdir = os.path.isdir


def _ensure_dir(folder, mode):
    if _isdir(folder):
        return
    parent = os.path.dirname(folder)
    if parent and parent != folder:
        _ensure_dir(parent, 0o777)
    try:
        _mkdir(folder, mode)
    except FileExistsError:
        pass


# ------------------------------------------------------------ file names

def request_name(n):
    return "req-%d.json" % n


def reply_name(n):
    return "reply-%d.json" % n


def claim_name(n):
    return "claim-%d.json" % n


def index_of(name, prefix):
    """n for a name "<prefix>-<digits>.json", else None."""
    head = prefix + "-"
    if not name.startswith(head) or not name.endswith(".json"):
        return None
    digits = name[len(head):-len(".json")]
    if not digits or not all("0" <= c <= "9" for c in digits):
        return None
    return int(digits)


def claim(folder, n, claimant):
    """True when this caller created the claim file; False when it existed."""
    path = os.path.join(folder, claim_name(n))
    try:
        fd = _os_open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
    except FileExistsError:
        return False
    try:
        _os_write(fd, claimant.encode("utf-8"))
    finally:
        _os_close(fd)
    return True


def claimed_by(folder, n):
    try:
        with _open(os.path.join(folder, claim_name(n)), "r", encoding="utf-8") as f:
            text = f.read()
    except (OSError, ValueError):
        return None
    return text or None


def release(folder, n):
    try:
        _unlink(os.path.join(folder, claim_name(n)))
    except OSError:
        pass


def clip_prompt(prompt):
    text = "" if prompt is None else str(prompt)
    if len(text) > PROMPT_CHARS:
        return text[:PROMPT_CHARS] + "\u2026"
    return text


def wait_timeout():
    raw = os.environ.get(TIMEOUT_ENV, "")
    try:
        value = float(raw)
    except ValueError:
        return INPUT_WAIT_TIMEOUT
    if not (value > 0) or value != value or value == float("inf"):
        return INPUT_WAIT_TIMEOUT
    return value


def context_digest(kind, prompt, segment, record):
    """Where in the run a question is asked: the kind, the prompt, what the
    script printed since the last question and the earlier answers."""
    pairs = []
    for entry in record:
        if entry.get("secret"):
            value = SECRET_MARK
        elif entry.get("answer") is None:
            value = EOF_MARK
        else:
            value = entry["answer"]
        pairs.append([entry.get("kind"), value])
    text = json.dumps([CONTEXT_VERSION, kind, prompt, (segment or "")[-TAIL_CHARS:], pairs],
                      ensure_ascii=False, separators=(",", ":"))
    return "ctx1:" + hashlib.sha256(text.encode("utf-8")).hexdigest()


def _err_line(text):
    try:
        sys.__stderr__.write(text + "\n")
        sys.__stderr__.flush()
    except (OSError, ValueError, AttributeError):
        pass


class ScriptNeedsInput(BaseException):
    """Nobody can answer the script's question: ends the run.  A
    BaseException, so that `except Exception:` in the script cannot swallow
    it and draw with an empty answer."""

    def __init__(self, prompt, reason="", kind=""):
        super().__init__(prompt)
        self.prompt = prompt
        self.reason = reason
        self.kind = kind


# ------------------------------------------------------------ output tail

class _TailBuffer(io.RawIOBase):
    """The binary face of the output tail: bytes decoded as UTF-8."""

    def __init__(self, tail):
        super().__init__()
        import codecs
        self._tail = tail
        self._decoder = codecs.getincrementaldecoder("utf-8")("replace")

    def writable(self):
        return True

    def write(self, data):
        data = bytes(data)
        text = self._decoder.decode(data)
        if text:
            self._tail.write(text)
        return len(data)

    def close(self):
        self.flush()

    def flush(self):
        self._tail.flush()


class StdoutTail:
    """Stands in for the script's sys.stdout: writes through to the target
    (the worker's log) and keeps what was printed, whole (last 8000
    characters) and since the last question (last 4000)."""

    def __init__(self, target):
        self._target = target
        self._all = ""
        self._segment = ""
        self.buffer = _TailBuffer(self)

    def write(self, s):
        text = s if isinstance(s, str) else str(s)
        self._target.write(text)
        self._all = (self._all + text)[-2 * TAIL_CHARS:]
        self._segment = (self._segment + text)[-TAIL_CHARS:]
        return len(text)

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        try:
            self._target.flush()
        except (OSError, ValueError):
            pass

    @property
    def encoding(self):
        return getattr(self._target, "encoding", None) or "utf-8"

    @property
    def errors(self):
        return getattr(self._target, "errors", None) or "replace"

    line_buffering = False

    def reconfigure(self, encoding=None, errors=None, newline=None, line_buffering=None, write_through=None):
        import codecs
        if encoding is not None:
            codecs.lookup(encoding)
        if errors is not None:
            codecs.lookup_error(errors)

    def detach(self):
        return self.buffer

    def isatty(self):
        return False

    def writable(self):
        return True

    def readable(self):
        return False

    def fileno(self):
        return self._target.fileno()

    def tail(self):
        lines = self._all.splitlines()[-TAIL_LINES:]
        return "\n".join(lines)[-TAIL_CHARS:]

    def segment(self):
        return self._segment

    def mark(self):
        self._segment = ""


# ------------------------------------------------------------ the channel

class Channel:
    """One build's questions: numbered requests in the rendezvous folder,
    and the record of those that ended with an answer, an end of input or a
    time-out."""

    def __init__(self, folder, script, tail=None, private_key=""):
        self.folder = folder
        self.script = script
        self.tail = tail
        self.private_key = private_key or ""
        self.count = 0
        self.record = []
        self.closed = False

    @property
    def private(self):
        return bool(self.private_key)

    def reset(self):
        _ensure_dir(self.folder, 0o700 if self.private else 0o777)
        try:
            names = _listdir(self.folder)
        except OSError:
            return
        for name in names:
            try:
                _unlink(os.path.join(self.folder, name))
            except OSError:
                pass

    def _keyed(self, text):
        return hmac.new(bytes.fromhex(self.private_key), text.encode("utf-8"), hashlib.sha256).hexdigest()

    def ask(self, prompt, kind):
        """The answer text, None for end of input; raises ScriptNeedsInput
        when nobody can answer."""
        if self.closed:
            return None
        try:
            sys.stdout.flush()
        except Exception:
            pass
        self.count += 1
        n = self.count
        full = "" if prompt is None else str(prompt)
        clipped = clip_prompt(full)
        segment = self.tail.segment() if self.tail is not None else ""
        context = context_digest(kind, clipped, segment, self.record)
        sent_prompt, prompt_id = clipped, None
        if self.private:
            sent_prompt = PRIVATE_PROMPT
            prompt_id = self._keyed(full)
            context = "ctx1:" + self._keyed(context)
        request = {"index": n, "kind": kind, "prompt": sent_prompt}
        if prompt_id is not None:
            request["prompt_id"] = prompt_id
        request["script"] = self.script
        request["stdout_tail"] = "" if (self.private or self.tail is None) else self.tail.tail()
        request["context"] = context
        _ensure_dir(self.folder, 0o700 if self.private else 0o777)
        tmp = os.path.join(self.folder, "." + request_name(n) + ".tmp")
        with _open(tmp, "w", encoding="utf-8") as f:
            f.write(json.dumps(request, ensure_ascii=False))
        _replace(tmp, os.path.join(self.folder, request_name(n)))
        if self.tail is not None:
            self.tail.mark()
        _err_line("[input] 第 %d 问等待作答" % n)
        try:
            reply = self._wait(n)
        finally:
            if self.private or kind == "getpass":
                try:
                    _unlink(os.path.join(self.folder, reply_name(n)))
                except OSError:
                    pass
        entry = {"index": n, "kind": kind, "prompt": sent_prompt}
        if prompt_id is not None:
            entry["prompt_id"] = prompt_id
        entry["context"] = context
        if reply is None:
            _err_line("[input] 第 %d 问等待超时，按 EOF 处理" % n)
            entry["answer"] = None
            entry["timed_out"] = True
            self.record.append(entry)
            return None
        if reply.get("no_answer") is True:
            _err_line("[input] 第 %d 问没有可用的答案" % n)
            reason = reply.get("reason")
            raise ScriptNeedsInput(sent_prompt, reason if isinstance(reason, str) else "", kind)
        answer = reply.get("answer")
        if reply.get("eof") is True or not isinstance(answer, str):
            _err_line("[input] 第 %d 问：EOF" % n)
            entry["answer"] = None
            self.record.append(entry)
            return None
        if kind == "getpass":
            _err_line("[input] 第 %d 问已作答（口令不转录）" % n)
            entry["answer"] = None
            entry["secret"] = True
        elif self.private:
            _err_line("[input] 第 %d 问已作答（不转录）" % n)
            entry["answer"] = answer
        else:
            # The log never holds an answer: it may name a path or a value
            # the user typed.
            _err_line("[input] 第 %d 问已作答" % n)
            entry["answer"] = answer
        self.record.append(entry)
        return answer

    def _wait(self, n):
        """The reply object, or None when the question timed out."""
        deadline = time.monotonic() + wait_timeout()
        hard_stop = deadline + ANSWER_GRACE
        path = os.path.join(self.folder, reply_name(n))
        claimed_late = False
        while True:
            try:
                with _open(path, "r", encoding="utf-8") as f:
                    reply = json.loads(f.read())
                if isinstance(reply, dict):
                    return reply
            except (OSError, ValueError):
                pass
            now = time.monotonic()
            if now >= deadline:
                if now >= hard_stop:
                    return None
                if not claimed_late:
                    try:
                        won = claim(self.folder, n, CLAIM_TIMEOUT)
                    except OSError:
                        return None
                    if won:
                        return None
                    claimed_late = True  # the engine is writing its answer
            time.sleep(WORKER_POLL)


# ------------------------------------------------------------ the bridge

class BridgedStdin(io.TextIOBase):
    """The script's sys.stdin: each fill is one question of kind readline
    or read."""

    def __init__(self, channel):
        super().__init__()
        self._channel = channel
        self._buf = ""
        self._ended = False

    @property
    def encoding(self):
        return "utf-8"

    def readable(self):
        return True

    def isatty(self):
        return False

    def _fill(self, kind):
        if self._ended:
            return False
        answer = self._channel.ask("", kind)
        if answer is None:
            self._ended = True
            return False
        if kind == "readline" and not answer.endswith("\n"):
            answer += "\n"
        self._buf += answer
        if kind == "read":
            self._ended = True
        return True

    def readline(self, size=-1):
        if size is None:
            size = -1
        if size == 0:
            return ""
        while "\n" not in self._buf and not (0 <= size <= len(self._buf)):
            if not self._fill("readline"):
                break
        cut = self._buf.find("\n")
        end = len(self._buf) if cut < 0 else cut + 1
        if 0 <= size < end:
            end = size
        line, self._buf = self._buf[:end], self._buf[end:]
        return line

    def read(self, size=-1):
        if size is None or size < 0:
            while self._fill("read"):
                pass
            out, self._buf = self._buf, ""
            return out
        while len(self._buf) < size:
            if not self._fill("read"):
                break
        out, self._buf = self._buf[:size], self._buf[size:]
        return out

    def readlines(self, hint=-1):
        lines, total = [], 0
        while True:
            line = self.readline()
            if not line:
                break
            lines.append(line)
            total += len(line)
            if hint is not None and hint > 0 and total > hint:
                break
        return lines

    def __iter__(self):
        return self

    def __next__(self):
        line = self.readline()
        if not line:
            raise StopIteration
        return line

    def take_buffered_line(self):
        cut = self._buf.find("\n")
        if cut >= 0:
            line, self._buf = self._buf[:cut], self._buf[cut + 1:]
            return line.rstrip("\r")
        if self._buf and self._ended:
            line, self._buf = self._buf, ""
            return line.rstrip("\r")
        return None


def install(channel):
    """Replaces input(), sys.stdin and getpass.getpass with the bridge."""
    stdin = BridgedStdin(channel)

    def bridged_input(prompt=""):
        text = "" if prompt is None else str(prompt)
        if text:
            try:
                sys.stdout.write(text)
                sys.stdout.flush()
            except (OSError, ValueError):
                pass
        if sys.stdin is stdin:
            buffered = stdin.take_buffered_line()
            if buffered is not None:
                return buffered
        answer = channel.ask(text, "input")
        if answer is None:
            raise EOFError("EOF when reading a line")
        return answer

    def bridged_getpass(prompt="Password: ", stream=None):
        answer = channel.ask(prompt, "getpass")
        if answer is None:
            raise EOFError("EOF when reading a line")
        return answer

    builtins.input = bridged_input
    sys.stdin = stdin
    getpass.getpass = bridged_getpass
    return stdin
