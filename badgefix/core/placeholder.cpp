namespace att {}
