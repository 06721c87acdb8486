"""Local speech recogniser of Velmora: one JSON request a line on standard
input, one JSON reply a line on standard output. Needs faster-whisper.

Request: {"audio": path, "language": "zh", "model": "small"} or {"cmd": "load"}.
Reply:   {"words": [{"text", "start", "end"}, ...]}, {"ok": true} or {"error": text}.

When $VELMORA_LIFELINE_FD names a descriptor, its end means the program let
go of us: we end at once, with whatever we started when we lead our group.
"""
import json
import os
import signal
import sys
import threading

for _name, _kwargs in (("stdin", {"encoding": "utf-8"}),
                       ("stdout", {"encoding": "utf-8", "newline": "\n"}),
                       ("stderr", {"encoding": "utf-8", "newline": "\n"})):
    try:
        getattr(sys, _name).reconfigure(**_kwargs)
    except Exception:
        pass

_model = None
_model_size = None


def log(msg):
    sys.stderr.write("[whisper_sidecar] " + msg + "\n")
    sys.stderr.flush()


def reply(obj, ascii_only=False):
    sys.stdout.write(json.dumps(obj, ensure_ascii=ascii_only) + "\n")
    sys.stdout.flush()


def ensure_model(model_size):
    global _model, _model_size
    if _model is not None and _model_size == model_size:
        return _model
    from faster_whisper import WhisperModel
    log("加载模型 %s …（device/compute=auto）" % model_size)
    _model = WhisperModel(model_size, device="auto", compute_type="auto")
    _model_size = model_size
    log("模型 %s 就绪，常驻内存" % model_size)
    return _model


def transcribe(model, audio, language):
    segments, _info = model.transcribe(
        audio,
        language=language,
        beam_size=5,
        word_timestamps=True,
        vad_filter=True,
        vad_parameters={"min_silence_duration_ms": 200},
    )
    words = []
    for seg in segments:
        seg_words = getattr(seg, "words", None)
        if seg_words:
            for w in seg_words:
                words.append({"text": (w.word or "").strip(),
                              "start": float(w.start), "end": float(w.end)})
        else:
            words.append({"text": (seg.text or "").strip(),
                          "start": float(seg.start), "end": float(seg.end)})
    return words


def handle(req):
    model_size = req.get("model") or "small"
    if req.get("cmd") == "load":
        ensure_model(model_size)
        return {"ok": True}
    audio = req.get("audio")
    if not audio:
        return {"error": "缺少 audio 参数"}
    model = ensure_model(model_size)
    return {"words": transcribe(model, audio, req.get("language") or "zh")}


def watch_lifeline():
    try:
        fd = int(os.environ.pop("VELMORA_LIFELINE_FD", ""))
        os.set_inheritable(fd, False)
    except (ValueError, OSError):
        return

    def wait_for_end():
        try:
            while os.read(fd, 4096):
                pass
        except OSError:
            pass
        try:
            if os.getpgid(0) == os.getpid():
                os.killpg(os.getpid(), signal.SIGKILL)
        except OSError:
            pass
        os._exit(1)

    threading.Thread(target=wait_for_end, daemon=True).start()


def main():
    watch_lifeline()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            req = json.loads(line)
        except Exception as e:
            reply({"error": "bad request json: %s" % e}, ascii_only=True)
            continue
        try:
            if not isinstance(req, dict):
                raise TypeError("request must be a JSON object")
            out = handle(req)
        except Exception as e:
            out = {"error": "%s: %s" % (type(e).__name__, e)}
        reply(out)


if __name__ == "__main__":
    main()
