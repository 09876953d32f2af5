#!/usr/bin/env python3
"""Writes a random-weight Whisper model in whisper.cpp's legacy ggml file format.

The file exercises the real loader and decoder at a chosen size. Unless
--random-text is given, the decoder's positional embedding steers it to
one fixed sentence and then to the end-of-text token, whatever the audio:
decoding stays short and its text is known ("Hello world from the test
café model."; the "é" is split across two vocabulary entries). --sentence
puts other vocabulary entries in its place, one argument each, spaces
included (the text is their concatenation). Usage:

  make_ggml_whisper.py OUT [--dims test|tiny|base] [--ftype 0|1] [--seed N]
                           [--sentence ENTRY...]

"test" dimensions are small but keep the multilingual vocabulary and the
30-second audio context, so the file is about 60 MB: above the minimum
sizes of the "tiny-q5_1" and "base-q5_1" catalogue entries. Some vocabulary entries are deliberately partial UTF-8
sequences, as in the real byte-level vocabulary.
"""
import argparse
import os
import struct
import sys

import numpy as np

DIMS = {
    # n_audio_state, n_audio_head, n_audio_layer, n_text_state, n_text_head, n_text_layer
    "test": (256, 4, 1, 256, 4, 1),
    "tiny": (384, 6, 4, 384, 6, 4),
    "base": (512, 8, 6, 512, 8, 6),
}
N_VOCAB = 51865          # multilingual: language tokens exist
N_WORDS = 50257          # written entries; the loader names the special tokens itself
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_MELS = 80
EOT = 50257              # end of text in the multilingual vocabulary
SENTENCE = [(1000, b"Hello"), (1001, b" world"), (1002, b" from"), (1003, b" the"), (1004, b" test"),
            (1005, b" caf\xc3"), (1006, b"\xa9"), (1007, b" model"), (1008, b".")]
FIRST_OUTPUT_POSITION = 3  # sot, language, task, no-timestamps: the fourth predicts the first word
N_FFT = 201


def vocabulary(rng):
    words = [bytes([b]) for b in range(256)]
    # Partial multi-byte sequences and their tails: decoding may split a
    # character across segments.
    odd = [b"\xe2\x82", b"\xac", b"\xc3", b"\xa9", b"\xf0\x9f", b"\x98\x80", b"\xff\xfe"]
    letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz", dtype=np.uint8)
    while len(words) < N_WORDS:
        if len(words) % 97 == 0:
            words.append(odd[len(words) % len(odd)])
            continue
        n = int(rng.integers(1, 8))
        w = bytes(letters[rng.integers(0, 26, n)])
        words.append((b" " + w) if len(words) % 2 else w)
    return words[:N_WORDS]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--dims", default="test", choices=sorted(DIMS))
    ap.add_argument("--ftype", type=int, default=0, choices=(0, 1))
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--random-text", action="store_true", help="no steering: random weights decide the text")
    ap.add_argument("--sentence", nargs="+", metavar="ENTRY", help="the vocabulary entries the decoder is steered to")
    args = ap.parse_args()
    sentence = SENTENCE
    if args.sentence:
        sentence = [(1000 + i, entry.encode()) for i, entry in enumerate(args.sentence)]

    a_state, a_head, a_layer, t_state, t_head, t_layer = DIMS[args.dims]
    rng = np.random.default_rng(args.seed)
    wtype = np.float32 if args.ftype == 0 else np.float16
    wcode = 0 if args.ftype == 0 else 1

    # Steering: position p's embedding points along the direction of the
    # token to emit next; that token's embedding row points the same way.
    targets = [tok for tok, _ in sentence] + [EOT]
    directions = {}
    for tok in targets:
        d = rng.standard_normal(t_state).astype(np.float32)
        directions[tok] = d / np.linalg.norm(d)

    def target_at(position):
        index = max(0, position - FIRST_OUTPUT_POSITION)
        return targets[index] if index < len(targets) else EOT

    tensors = []  # (name, ne innermost first, kind: "f" f32, "w" weight type)

    def add(name, ne, kind="f"):
        tensors.append((name, ne, kind))

    def block(prefix, s, cross):
        add(prefix + "mlp_ln.weight", [s]); add(prefix + "mlp_ln.bias", [s])
        add(prefix + "mlp.0.weight", [s, 4 * s], "w"); add(prefix + "mlp.0.bias", [4 * s])
        add(prefix + "mlp.2.weight", [4 * s, s], "w"); add(prefix + "mlp.2.bias", [s])
        attns = ["attn"] + (["cross_attn"] if cross else [])
        for a in attns:
            add(prefix + a + "_ln.weight", [s]); add(prefix + a + "_ln.bias", [s])
            add(prefix + a + ".query.weight", [s, s], "w"); add(prefix + a + ".query.bias", [s])
            add(prefix + a + ".key.weight", [s, s], "w")
            add(prefix + a + ".value.weight", [s, s], "w"); add(prefix + a + ".value.bias", [s])
            add(prefix + a + ".out.weight", [s, s], "w"); add(prefix + a + ".out.bias", [s])

    add("encoder.positional_embedding", [a_state, N_AUDIO_CTX])
    add("encoder.conv1.weight", [3, N_MELS, a_state], "w")
    add("encoder.conv1.bias", [1, a_state])
    add("encoder.conv2.weight", [3, a_state, a_state], "w")
    add("encoder.conv2.bias", [1, a_state])
    add("encoder.ln_post.weight", [a_state]); add("encoder.ln_post.bias", [a_state])
    for i in range(a_layer):
        block(f"encoder.blocks.{i}.", a_state, False)
    add("decoder.positional_embedding", [t_state, N_TEXT_CTX])
    add("decoder.token_embedding.weight", [t_state, N_VOCAB], "w")
    add("decoder.ln.weight", [t_state]); add("decoder.ln.bias", [t_state])
    for i in range(t_layer):
        block(f"decoder.blocks.{i}.", t_state, True)

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    partial = args.out + ".tmp%d" % os.getpid()
    with open(partial, "wb") as f:
        f.write(struct.pack("<I", 0x67676D6C))
        f.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, a_state, a_head, a_layer,
                            N_TEXT_CTX, t_state, t_head, t_layer, N_MELS, args.ftype))
        f.write(struct.pack("<2i", N_MELS, N_FFT))
        f.write(np.abs(rng.standard_normal(N_MELS * N_FFT)).astype(np.float32).tobytes())
        words = vocabulary(rng)
        if not args.random_text:
            for tok, text in sentence:
                words[tok] = text
        f.write(struct.pack("<i", len(words)))
        for w in words:
            f.write(struct.pack("<I", len(w)))
            f.write(w)
        for name, ne, kind in tensors:
            count = int(np.prod(ne))
            if name.endswith("ln.weight") or name.endswith("_ln.weight") or name.endswith("ln_post.weight"):
                data = np.ones(count, dtype=np.float32)
            elif name.endswith(".bias"):
                data = np.zeros(count, dtype=np.float32)
            else:
                data = (rng.standard_normal(count) * 0.02).astype(np.float32)
            if not args.random_text and name == "decoder.positional_embedding":
                rows = data.reshape(N_TEXT_CTX, t_state)
                for p in range(N_TEXT_CTX):
                    rows[p] = directions[target_at(p)] * 50.0
                data = rows.reshape(-1)
            if not args.random_text and name == "decoder.token_embedding.weight":
                rows = data.reshape(N_VOCAB, t_state)
                for tok in targets:
                    rows[tok] = directions[tok] * 3.0
                data = rows.reshape(-1)
            ttype = 0
            if kind == "w":
                data = data.astype(wtype)
                ttype = wcode
            encoded = name.encode()
            f.write(struct.pack("<3i", len(ne), len(encoded), ttype))
            f.write(struct.pack(f"<{len(ne)}i", *ne))
            f.write(encoded)
            f.write(data.tobytes())
    os.replace(partial, args.out)  # readers never see a half-written file
    return 0


if __name__ == "__main__":
    sys.exit(main())
