"""Reference figures of the NFNet tests in NFNetTest.cpp, computed without the library.

Run with Debian's python3 and its python3-torch and python3-torchvision packages:

    /usr/bin/python3 tests/nn/models/nfnet_reference.py

It prints two blocks:
- "forward": for NFNet18 and NFNet50 with 3 classes, the six outputs of the 2 x 3 x 32 x 32 input
  of NFNet.ForwardMatchesAnIndependentReference, in the test's seven significant digits. The
  network is written out here with torch.nn.functional and evaluated in double precision, on the
  weights the test sets (hash_fill: exact integer arithmetic, then rounded to float as the test
  does) and the test's input, also rounded to float. Gains enter no computation; fc.bias is zero.
- "parameters": for every variant with 10 classes, the parameter tensors and elements of
  NFNet.VariantsHaveTheExpectedParameterCountsAndOutputShapes, taken from torchvision's ResNet of
  the same depth: its parameters without the batch norms, plus one gain element (and tensor) per
  output channel of each convolution but the stem.
"""

import math

import torch
import torch.nn.functional as F
import torchvision

ALPHA = 0.2
BETA = 1.0
VARIANTS = {
    # name: (block, blocks per stage)
    "NFNet18": ("basic", (2, 2, 2, 2)),
    "NFNet34": ("basic", (3, 4, 6, 3)),
    "NFNet50": ("bottleneck", (3, 4, 6, 3)),
    "NFNet101": ("bottleneck", (3, 4, 23, 3)),
    "NFNet152": ("bottleneck", (3, 8, 36, 3)),
}
EXPANSION = {"basic": 1, "bottleneck": 4}


def hash_fill(shape):
    """(2u - 1) * sqrt(6 / fan_in), u_j = ((j * 2654435761 + 97 n) mod 2^32) / 2^32, as float."""
    n = math.prod(shape)
    fan_in = n // shape[0] if len(shape) > 1 else 1
    j = torch.arange(n, dtype=torch.int64)
    u = ((j * 2654435761 + n * 97) % 4294967296).to(torch.float64) / 4294967296.0
    filled = ((2 * u - 1) * math.sqrt(6.0 / fan_in)).to(torch.float32)
    return filled.to(torch.float64).reshape(shape)


def conv_weight(in_channels, out_channels, kernel):
    return hash_fill((out_channels, in_channels, kernel, kernel))


def block_forward(block, x, weights, stride, downsample):
    """Residual branch on ReLU(x) * beta, scaled by alpha; the skip sees the raw input."""
    if block == "basic":
        out = F.conv2d(F.relu(x) * BETA, weights[0], stride=stride, padding=1)
        out = F.conv2d(F.relu(out), weights[1], padding=1)
    else:
        out = F.conv2d(F.relu(x) * BETA, weights[0])
        out = F.conv2d(F.relu(out), weights[1], stride=stride, padding=1)
        out = F.conv2d(F.relu(out), weights[2])
    identity = x if downsample is None else F.conv2d(x, downsample, stride=stride)
    return out * ALPHA + identity


def network_forward(name, classes, x):
    block, counts = VARIANTS[name]
    expansion = EXPANSION[block]
    x = F.relu(F.conv2d(x, conv_weight(3, 64, 7), stride=2, padding=3))
    x = F.max_pool2d(x, kernel_size=3, stride=2, padding=1)
    inplanes = 64
    for planes, blocks, first_stride in zip((64, 128, 256, 512), counts, (1, 2, 2, 2)):
        for b in range(blocks):
            stride = first_stride if b == 0 else 1
            downsample = None
            if b == 0 and (stride != 1 or inplanes != planes * expansion):
                downsample = conv_weight(inplanes, planes * expansion, 1)
            if block == "basic":
                weights = [conv_weight(inplanes, planes, 3), conv_weight(planes, planes, 3)]
            else:
                weights = [
                    conv_weight(inplanes, planes, 1),
                    conv_weight(planes, planes, 3),
                    conv_weight(planes, planes * expansion, 1),
                ]
            x = block_forward(block, x, weights, stride, downsample)
            inplanes = planes * expansion
    x = F.adaptive_avg_pool2d(x, 1).reshape(x.size(0), -1)
    return F.linear(x, hash_fill((classes, 512 * expansion)), torch.zeros(classes, dtype=torch.float64))


def test_input():
    j = torch.arange(2 * 3 * 32 * 32, dtype=torch.float64)
    return torch.cos(0.05 * j + 1e-5 * j * j).to(torch.float32).to(torch.float64).reshape(2, 3, 32, 32)


def parameter_figures(name, classes):
    """(tensors, elements) of the variant: torchvision's ResNet without batch norms, plus gains."""
    depth = name[len("NFNet"):]
    resnet = getattr(torchvision.models, "resnet" + depth)(weights=None, num_classes=classes)
    tensors = 0
    elements = 0
    for module_name, module in resnet.named_modules():
        if isinstance(module, torch.nn.Conv2d):
            tensors += 1
            elements += module.weight.numel()
            if module_name != "conv1":
                tensors += 1
                elements += module.out_channels
        elif isinstance(module, torch.nn.Linear):
            tensors += 2
            elements += module.weight.numel() + module.bias.numel()
    return tensors, elements


def main():
    print("forward")
    with torch.no_grad():
        x = test_input()
        for name in ("NFNet18", "NFNet50"):
            outputs = network_forward(name, 3, x).flatten().tolist()
            print(name, ", ".join("%.7g" % value for value in outputs))
    print("parameters")
    for name in VARIANTS:
        tensors, elements = parameter_figures(name, 10)
        print(name, tensors, elements)


if __name__ == "__main__":
    main()
