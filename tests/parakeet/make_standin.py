#!/usr/bin/env python3
"""Writes a stand-in Parakeet model directory: three ONNX graphs with the real
input and output names, and a vocab.txt.

The "programmable" model: the preprocessor cuts the waveform into frames of
D = V + 5 samples and the encoder passes them through, so each frame reaches
the decoder-joint unchanged and IS its joint output (V token logits, then 5
duration logits). A test spells out tokens and durations sample by sample.
The decoder adds state1[0,0,0] to the logit of "probe" (id 8) and returns
state1 + 1, so the state's advance is observable.

usage: make_standin.py OUTDIR [--files plain|int8|both] [--variant NAME]
       make_standin.py OUTDIR --bench   (D = 1024, V = 8193, random joint)
       make_standin.py OUTDIR --cut-tensor FILE [--size BYTES | --external PATH]
variants: renamed_output, missing_state, symbolic_state, long_length

--cut-tensor damages OUTDIR/FILE, a graph written before: its largest
initializer loses its last element of raw data while its dims stay, so the
tensor declares more bytes than it holds; the protobuf stays well-formed. The
file then gets its old size back (or BYTES) through the model's doc_string,
whose content is a hole in a sparse file: a copy of the right size that only
the tensor makes wrong. With --external the tensor keeps its data, moved to
PATH (absolute) and referred to as external data.
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 17)]
IR = 8

VOCAB = ["\u2581Hello", ",", "\u2581world", "\u2581Hi", "\u2581.", "\u2581a", "\u2581b", "\u2581c", "\u2581probe", "<blk>"]
PROBE = 8
HI = 3


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="standin")
    model.ir_version = IR
    onnx.checker.check_model(model)
    onnx.save(model, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def preprocessor(width):
    nodes = [
        helper.make_node("Reshape", ["waveforms", "frame_shape"], ["framed"]),
        helper.make_node("Transpose", ["framed"], ["features"], perm=[0, 2, 1]),
        helper.make_node("Div", ["waveforms_lens", "width"], ["features_lens"]),
    ]
    graph = helper.make_graph(
        nodes, "preprocessor",
        [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, ["B", "N"]),
         helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, ["B"])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["B", width, "T"]),
         helper.make_tensor_value_info("features_lens", TensorProto.INT64, ["B"])],
        [const("frame_shape", np.array([0, -1, width], dtype=np.int64)),
         const("width", np.array(width, dtype=np.int64))])
    return graph


def encoder(width, variant):
    # Times one: the frames pass unchanged, and the graph has a weight tensor.
    nodes = [helper.make_node("Mul", ["audio_signal", "scale"], ["outputs"])]
    inits = [const("scale", np.ones((width, 1), dtype=np.float32))]
    if variant == "long_length":
        nodes.append(helper.make_node("Add", ["length", "extra"], ["encoded_lengths"]))
        inits.append(const("extra", np.array([5], dtype=np.int64)))
    else:
        nodes.append(helper.make_node("Identity", ["length"], ["encoded_lengths"]))
    return helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["B", width, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["B"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", width, "T"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["B"])],
        inits)


def decoder(width, joint, variant, bonus):
    """joint: None (the frame is the output) or a [width, outputs] matrix."""
    outputs_count = width if joint is None else joint.shape[1]
    state_dims = ["layers", "batch", 8] if variant == "symbolic_state" else [2, "batch", 8]
    out_name = "logits" if variant == "renamed_output" else "outputs"
    inits = [const("flat_shape", np.array([1, width], dtype=np.int64)),
             const("out_shape", np.array([1, 1, 1, outputs_count], dtype=np.int64)),
             const("one", np.array(1.0, dtype=np.float32)),
             const("zero", np.array(0.0, dtype=np.float32)),
             const("starts", np.array([0, 0, 0], dtype=np.int64)),
             const("ends", np.array([1, 1, 1], dtype=np.int64))]
    probe = np.zeros(outputs_count, dtype=np.float32)
    probe[PROBE] = 1.0
    inits.append(const("probe", probe))
    extra = np.zeros(outputs_count, dtype=np.float32)
    if bonus:
        extra[HI] = 1000.0
    inits.append(const("bonus", extra))
    nodes = [helper.make_node("Reshape", ["encoder_outputs", "flat_shape"], ["flat"])]
    if joint is None:
        nodes.append(helper.make_node("Identity", ["flat"], ["joint"]))
    else:
        inits.append(const("weights", joint.astype(np.float32)))
        nodes.append(helper.make_node("MatMul", ["flat", "weights"], ["joint"]))
    state_in = "input_states_2" if variant == "missing_state" else "input_states_1"
    nodes += [
        helper.make_node("Slice", [state_in, "starts", "ends"], ["s000"]),
        helper.make_node("Reshape", ["s000", "one_shape"], ["s"]),
        helper.make_node("Mul", ["s", "probe"], ["probe_part"]),
        helper.make_node("Cast", ["targets"], ["targets_f"], to=TensorProto.FLOAT),
        helper.make_node("Cast", ["target_length"], ["length_f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceSum", ["targets_f"], ["targets_sum"], keepdims=0),
        helper.make_node("ReduceSum", ["length_f"], ["length_sum"], keepdims=0),
        helper.make_node("Add", ["targets_sum", "length_sum"], ["inputs_sum"]),
        helper.make_node("Mul", ["inputs_sum", "zero"], ["nothing"]),
        helper.make_node("Add", ["joint", "probe_part"], ["j1"]),
        helper.make_node("Add", ["j1", "bonus"], ["j2"]),
        helper.make_node("Add", ["j2", "nothing"], ["j3"]),
        helper.make_node("Reshape", ["j3", "out_shape"], [out_name]),
        helper.make_node("Add", [state_in, "one"], ["output_states_1"]),
        helper.make_node("Identity", ["input_states_2"], ["output_states_2"]),
    ]
    inits.append(const("one_shape", np.array([1], dtype=np.int64)))
    inputs = [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, width, 1]),
              helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
              helper.make_tensor_value_info("target_length", TensorProto.INT32, [1])]
    if variant != "missing_state":
        inputs.append(helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, state_dims))
    inputs.append(helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [2, "batch", 8]))
    outputs = [helper.make_tensor_value_info(out_name, TensorProto.FLOAT, [1, 1, 1, outputs_count]),
               helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, [2, "batch", 8]),
               helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [2, "batch", 8])]
    return helper.make_graph(nodes, "decoder_joint", inputs, outputs, inits)


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def cut_tensor(path, size, external):
    model = onnx.load(path)
    target = size if size is not None else os.path.getsize(path)
    tensor = max(model.graph.initializer, key=lambda t: len(t.raw_data))
    item = np.dtype(helper.tensor_dtype_to_np_dtype(tensor.data_type)).itemsize
    assert len(tensor.raw_data) >= 2 * item, "no initializer to cut"
    if external:
        with open(external, "wb") as out:
            out.write(tensor.raw_data)
        length = len(tensor.raw_data)
        tensor.ClearField("raw_data")
        tensor.data_location = TensorProto.EXTERNAL
        for key, value in (("location", external), ("offset", "0"), ("length", str(length))):
            entry = tensor.external_data.add()
            entry.key, entry.value = key, value
        onnx.save(model, path)
        return
    tensor.raw_data = tensor.raw_data[:-item]
    body = model.SerializeToString()
    # ModelProto field 6 (doc_string), length-delimited: tag 0x32.
    for width in range(1, 11):
        length = target - len(body) - 1 - width
        if length >= 0 and len(varint(length)) == width:
            break
    else:
        raise SystemExit(f"{path}: cannot pad {len(body)} bytes to {target}")
    with open(path, "wb") as out:
        out.write(body + b"\x32" + varint(length))
    os.truncate(path, target)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("outdir")
    parser.add_argument("--files", default="both", choices=["plain", "int8", "both"])
    parser.add_argument("--variant", default="")
    parser.add_argument("--bench", action="store_true")
    parser.add_argument("--cut-tensor")
    parser.add_argument("--size", type=int)
    parser.add_argument("--external")
    args = parser.parse_args()
    if args.cut_tensor:
        cut_tensor(os.path.join(args.outdir, args.cut_tensor), args.size, args.external)
        return
    os.makedirs(args.outdir, exist_ok=True)

    if args.bench:
        width, vocab_size = 1024, 8193
        rng = np.random.default_rng(7)
        joint = rng.standard_normal((width, vocab_size + 5)).astype(np.float32) * 0.05
        vocab = [f"\u2581w{i}" for i in range(vocab_size - 1)] + ["<blk>"]
    else:
        vocab = VOCAB
        width = len(vocab) + 5
        joint = None

    save(preprocessor(width), os.path.join(args.outdir, "nemo128.onnx"))
    if args.files in ("plain", "both"):
        save(encoder(width, args.variant), os.path.join(args.outdir, "encoder-model.onnx"))
        save(decoder(width, joint, args.variant, False), os.path.join(args.outdir, "decoder_joint-model.onnx"))
    if args.files in ("int8", "both"):
        save(encoder(width, args.variant), os.path.join(args.outdir, "encoder-model.int8.onnx"))
        save(decoder(width, joint, args.variant, True), os.path.join(args.outdir, "decoder_joint-model.int8.onnx"))
    with open(os.path.join(args.outdir, "vocab.txt"), "w", encoding="utf-8") as out:
        for i, token in enumerate(vocab):
            out.write(f"{token} {i}\n")


if __name__ == "__main__":
    main()
