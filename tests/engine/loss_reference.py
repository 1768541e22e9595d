"""Reference values of the loss tests in LossTest.cpp, computed with PyTorch's functional losses.

Run with Debian's python3 and its python3-torch package:

    /usr/bin/python3 tests/engine/loss_reference.py

It prints one line per expected value, "<test case> <value>" with ten decimals: the table of
SingleResponseLoss (output [0.5, 2, -1, 3] against target [1, 1.5, 0, 1] unless a line says
otherwise), the clamped NLL of Loss.NllClampsLogProbabilitiesAtMinusEight and the weighted means of
Loss.WeightedLossesAreWeightedMeansOfTheRows. Everything is computed in single precision, as the
engine computes it; the test gives each value to the digits that matter (0.4000000060 for the 0.9
quantile, a single-precision rounding of 0.4, stands there as 0.4).
"""

import torch
import torch.nn.functional as F

OUTPUT = [0.5, 2.0, -1.0, 3.0]
TARGET = [1.0, 1.5, 0.0, 1.0]
WEIGHTS = [1.0, 0.0, 2.0, 1.0]


def tensor(values):
    return torch.tensor(values, dtype=torch.float32)


def quantile(output, target, levels):
    """Pinball loss summed over the levels per row, then averaged over the rows."""
    e = target - output
    columns = [torch.maximum((torch.tensor(q) - 1) * e, torch.tensor(q) * e) for q in levels]
    return torch.stack(columns, 1).sum(1).mean()


def weighted_mean(rows, weights):
    return (rows * weights).sum() / (weights.sum() + 1e-12)


def main():
    o, t, w = tensor(OUTPUT), tensor(TARGET), tensor(WEIGHTS)
    signs = tensor([1.0, -1.0, 1.0, -1.0])
    labels = tensor([1.0, 0.0, 0.0, 1.0])
    values = [
        ("MSE", F.mse_loss(o, t)),
        ("L1", F.l1_loss(o, t)),
        ("SmoothL1 beta 1", F.smooth_l1_loss(o, t, beta=1.0)),
        ("SmoothL1 beta 0.5", F.smooth_l1_loss(o, t, beta=0.5)),
        ("Huber delta 0.5", F.huber_loss(o, t, delta=0.5)),
        (
            "Poisson output [0.5, 2, 1, 3]",
            F.poisson_nll_loss(tensor([0.5, 2.0, 1.0, 3.0]), t, log_input=False, full=False, eps=1e-6),
        ),
        ("SM target [1, -1, 1, -1]", F.soft_margin_loss(o, signs)),
        ("BCE target [1, 0, 0, 1]", F.binary_cross_entropy_with_logits(o, labels)),
        ("Quantile 0.9", quantile(o, t, [0.9])),
        ("Quantile 0.1 0.9", quantile(o, t, [0.1, 0.9])),
    ]

    logits = tensor([1.0, 2.0, 0.5, 0.0, 0.0, 0.0, 3.0, -1.0, 0.0, 0.2, 0.1, 4.0]).reshape(4, 3)
    classes = torch.tensor([0, 2, 1, 2])
    values.append(("NLL clamped at -8", F.nll_loss(torch.clip(F.log_softmax(logits, 1), min=-8.0), classes)))

    values.append(("weighted MSE", weighted_mean(F.mse_loss(o, t, reduction="none"), w)))
    values.append(
        ("weighted BCE", weighted_mean(F.binary_cross_entropy_with_logits(o, labels, reduction="none"), w))
    )

    for name, value in values:
        print("%s %.10f" % (name, value.item()))


if __name__ == "__main__":
    main()
