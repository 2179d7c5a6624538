"""A small example figure: two damped oscillations."""
import math

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt


def main():
    t = [i / 50 for i in range(0, 501)]
    fig, ax = plt.subplots(figsize=(4, 3))
    ax.plot(t, [math.exp(-x / 4) * math.cos(2 * x) for x in t], label="cos")
    ax.plot(t, [math.exp(-x / 4) * math.sin(2 * x) for x in t], label="sin")
    ax.set_title("Damped oscillation")
    ax.set_xlabel("time (s)")
    ax.set_ylabel("amplitude")
    ax.legend()
    fig.tight_layout()
    fig.savefig("line_plot.pdf")


if __name__ == "__main__":
    main()
