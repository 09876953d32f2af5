#!/usr/bin/env python3
"""Writes a random-weight LLaMA-architecture GGUF for tests and benchmarks.

The vocabulary holds the chat templates' control tokens, SentencePiece-style
byte tokens and a few hundred word pieces. Weights come from a fixed seed, so
the same arguments always give the same file. With --never-stop the output
rows of the end and control tokens are zero, so greedy decoding never ends a
generation early (for benchmarks that need a fixed token count).
"""
import argparse
import itertools

import numpy as np
import gguf

CONTROL = ["<|im_start|>", "<|im_end|>", "<start_of_turn>", "<end_of_turn>", "<think>", "</think>"]


def vocabulary(n_words):
    tokens, scores, types = ["<unk>", "<s>", "</s>"], [0.0, 0.0, 0.0], [
        gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
    for text in CONTROL:
        tokens.append(text); scores.append(0.0); types.append(gguf.TokenType.CONTROL)
    for b in range(256):
        tokens.append("<0x%02X>" % b); scores.append(0.0); types.append(gguf.TokenType.BYTE)
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = ["\u2581"] + ["\u2581" + c for c in letters] + list(letters)
    length = 2
    while len(words) < n_words:
        for combo in itertools.product(letters, repeat=length):
            if len(words) >= n_words:
                break
            words.append("\u2581" + "".join(combo))
        length += 1
    for rank, word in enumerate(words[:n_words]):
        tokens.append(word); scores.append(-float(rank)); types.append(gguf.TokenType.NORMAL)
    return tokens, scores, types


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output")
    parser.add_argument("--embd", type=int, default=64)
    parser.add_argument("--layers", type=int, default=2)
    parser.add_argument("--heads", type=int, default=4)
    parser.add_argument("--kv-heads", type=int, default=4)
    parser.add_argument("--ff", type=int, default=128)
    parser.add_argument("--words", type=int, default=200)
    parser.add_argument("--ctx", type=int, default=4096)
    parser.add_argument("--f16", action="store_true")
    parser.add_argument("--never-stop", action="store_true")
    args = parser.parse_args()

    rng = np.random.default_rng(1234)
    dtype = np.float16 if args.f16 else np.float32
    tokens, scores, types = vocabulary(args.words)
    n_vocab = len(tokens)
    head_dim = args.embd // args.heads
    n_kv = head_dim * args.kv_heads

    w = gguf.GGUFWriter(args.output, "llama")
    w.add_name("tiny-random-llama")
    w.add_context_length(args.ctx)
    w.add_embedding_length(args.embd)
    w.add_block_count(args.layers)
    w.add_feed_forward_length(args.ff)
    w.add_head_count(args.heads)
    w.add_head_count_kv(args.kv_heads)
    w.add_rope_dimension_count(head_dim)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_file_type(gguf.LlamaFileType.MOSTLY_F16 if args.f16 else gguf.LlamaFileType.ALL_F32)
    w.add_tokenizer_model("llama")
    w.add_token_list(tokens)
    w.add_token_scores(scores)
    w.add_token_types(types)
    w.add_bos_token_id(1)
    w.add_eos_token_id(2)
    w.add_unk_token_id(0)
    w.add_add_bos_token(True)
    w.add_add_eos_token(False)

    def rand(*shape, scale=0.08):
        return (rng.standard_normal(shape, dtype=np.float32) * scale).astype(dtype)

    w.add_tensor("token_embd.weight", rand(n_vocab, args.embd, scale=0.5))
    for i in range(args.layers):
        w.add_tensor(f"blk.{i}.attn_norm.weight", np.ones(args.embd, dtype=np.float32))
        w.add_tensor(f"blk.{i}.attn_q.weight", rand(args.embd, args.embd))
        w.add_tensor(f"blk.{i}.attn_k.weight", rand(n_kv, args.embd))
        w.add_tensor(f"blk.{i}.attn_v.weight", rand(n_kv, args.embd))
        w.add_tensor(f"blk.{i}.attn_output.weight", rand(args.embd, args.embd))
        w.add_tensor(f"blk.{i}.ffn_norm.weight", np.ones(args.embd, dtype=np.float32))
        w.add_tensor(f"blk.{i}.ffn_gate.weight", rand(args.ff, args.embd))
        w.add_tensor(f"blk.{i}.ffn_up.weight", rand(args.ff, args.embd))
        w.add_tensor(f"blk.{i}.ffn_down.weight", rand(args.embd, args.ff))
    w.add_tensor("output_norm.weight", np.ones(args.embd, dtype=np.float32))
    output = rand(n_vocab, args.embd, scale=0.5)
    if args.never_stop:
        output[: 3 + len(CONTROL)] = 0  # <unk>, <s>, </s> and the control tokens
    w.add_tensor("output.weight", output)

    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


if __name__ == "__main__":
    main()
