"""Test stand-in for faster-whisper: records how it is used in $STUB_LOG (one
JSON object a line) and answers canned segments chosen by $STUB_MODE."""
import json
import os
import subprocess
import time
from types import SimpleNamespace


def _log(**entry):
    with open(os.environ["STUB_LOG"], "a", encoding="utf-8") as f:
        f.write(json.dumps(entry, ensure_ascii=False) + "\n")


class WhisperModel:
    def __init__(self, model_size, device=None, compute_type=None):
        _log(call="load", model=model_size, device=device, compute_type=compute_type,
             kmp=os.environ.get("KMP_DUPLICATE_LIB_OK"))

    def transcribe(self, audio, **kwargs):
        _log(call="transcribe", audio=audio, **kwargs)
        mode = os.environ.get("STUB_MODE", "words")
        if mode == "raise":
            raise RuntimeError("boom")
        if mode == "hang":
            child = subprocess.Popen(["/bin/sleep", "60"])
            # Whole or not there: the test reads it as soon as it exists.
            with open(os.environ["STUB_PIDS"] + ".tmp", "w") as f:
                f.write("%d %d" % (os.getpid(), child.pid))
            os.replace(os.environ["STUB_PIDS"] + ".tmp", os.environ["STUB_PIDS"])
            time.sleep(60)
        if mode == "empty":
            return iter([]), None
        W = SimpleNamespace
        segments = [
            W(text=" 你好世界 ", start=0.0, end=1.2,
              words=[W(word=" 你好", start=0.0, end=0.5), W(word="世界 ", start=0.5, end=1.2),
                     W(word=None, start=1.2, end=1.2)]),
            W(text=" 没有词 ", start=2.0, end=3.5, words=None),
        ]
        return iter(segments), None
