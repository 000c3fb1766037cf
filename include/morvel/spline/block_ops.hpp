// Small dense blocks and the block-tridiagonal sweep shared by the quintic
// (2x2 blocks) and septic (3x3 blocks) knot-state systems.
//
// A block array stores its B x B blocks one per row, each block row-major:
// entry (r, s) of block i is element (i, B*r + s).  The gradient pass indexes
// these arrays directly, so the layout is fixed.  Every product below is
// written as an explicit loop with its terms summed left to right, so the
// stored factors do not depend on how Eigen chooses to vectorise a product.
#pragma once

#include "morvel/spline/types.hpp"

#include <Eigen/Core>

// The block kernels are a handful of flops each and run once or twice per
// knot; left to the inliner's budget (which LTO over the many instantiations
// of the module exhausts) they become calls that cost more than the work.
#if defined(__GNUC__)
#define MORVEL_BLOCK_INLINE inline __attribute__((always_inline))
#else
#define MORVEL_BLOCK_INLINE inline
#endif

namespace Morvel {

/// One B x B block per row, row-major inside the row.
template <int B>
using BlockArray = Eigen::Matrix<double, Eigen::Dynamic, B * B, Eigen::RowMajor>;

/// A block held as a temporary (Eigen's default column-major storage).
template <int B>
using Block = Eigen::Matrix<double, B, B>;

/// B rows (one per knot quantity or equation) of D values.
template <int B, int D>
using BlockRows = Eigen::Matrix<double, B, D>;

/// Block i of a block array as a temporary.
template <int B>
MORVEL_BLOCK_INLINE Block<B> loadBlock(const BlockArray<B>& blocks, Eigen::Index i) {
    Block<B> out;
    for (int r = 0; r < B; ++r) {
        for (int s = 0; s < B; ++s) out(r, s) = blocks(i, B * r + s);
    }
    return out;
}

/// Writes a temporary into slot i in row-major order.  The temporary is kept
/// column-major, so this is a transposing copy of its storage; the entry
/// (r, s) lands at element B*r + s of the slot.
template <int B>
MORVEL_BLOCK_INLINE void storeBlockTransposed(BlockArray<B>& blocks, Eigen::Index i, const Block<B>& value) {
    for (int r = 0; r < B; ++r) {
        for (int s = 0; s < B; ++s) blocks(i, B * r + s) = value(r, s);
    }
}

/// A * X for a block A and any operand with B rows (a block or B x D values).
template <int B, class Operand>
MORVEL_BLOCK_INLINE Eigen::Matrix<double, B, Operand::ColsAtCompileTime> blockProduct(const Block<B>& a,
                                                                  const Eigen::MatrixBase<Operand>& x) {
    static_assert(Operand::RowsAtCompileTime == B, "operand must have B rows");
    constexpr int Cols = Operand::ColsAtCompileTime;
    Eigen::Matrix<double, B, Cols> out;
    for (int r = 0; r < B; ++r) {
        for (int c = 0; c < Cols; ++c) {
            double sum = a(r, 0) * x(0, c);
            for (int t = 1; t < B; ++t) sum += a(r, t) * x(t, c);
            out(r, c) = sum;
        }
    }
    return out;
}

/// Stored block i times B rows of D values (rows of a row matrix or a temporary).
template <int B, class Operand>
MORVEL_BLOCK_INLINE
Eigen::Matrix<double, B, Operand::ColsAtCompileTime> blockMulRhs(const BlockArray<B>& a, Eigen::Index i,
                                                                 const Eigen::MatrixBase<Operand>& x) {
    return blockProduct<B>(loadBlock<B>(a, i), x);
}

/// Inverse without pivoting or a determinant test: the eliminated diagonal
/// blocks of a well-posed knot system are regular, and a singular one should
/// show up as non-finite knot states rather than be hidden.
template <int B>
MORVEL_BLOCK_INLINE Block<B> invertBlock(const Block<B>& a) {
    static_assert(B == 2 || B == 3, "closed-form inverses exist for 2x2 and 3x3 blocks only");
    Block<B> inv;
    if constexpr (B == 2) {
        const double s = 1.0 / (a(1, 1) * a(0, 0) - a(1, 0) * a(0, 1));
        inv(0, 0) = s * a(1, 1);
        inv(0, 1) = -a(0, 1) * s;
        inv(1, 0) = -a(1, 0) * s;
        inv(1, 1) = s * a(0, 0);
    } else {
        // cof(r, s) = (-1)^(r+s) * minor(r, s); the sign is folded into the
        // order of the two products.
        Block<3> cof;
        cof(0, 0) = a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1);
        cof(0, 1) = a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2);
        cof(0, 2) = a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0);
        cof(1, 0) = a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2);
        cof(1, 1) = a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0);
        cof(1, 2) = a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1);
        cof(2, 0) = a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1);
        cof(2, 1) = a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2);
        cof(2, 2) = a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0);
        const double det = a(0, 0) * cof(0, 0) + a(0, 1) * cof(0, 1) + a(0, 2) * cof(0, 2);
        const double q = 1.0 / det;
        for (int r = 0; r < 3; ++r) {
            for (int s = 0; s < 3; ++s) inv(r, s) = cof(s, r) * q;
        }
    }
    return inv;
}

/// The blocks of one inner knot's equations: L couples it to the previous
/// knot's states, M to its own, U to the next knot's; rhs is the waypoint part.
template <int B, int D>
struct KnotBlockRow {
    Block<B> lower;
    Block<B> diag;
    Block<B> upper;
    BlockRows<B, D> rhs;
};

/// Where a block-tridiagonal solve leaves its factors.  The gradient pass
/// solves the transposed system with block_inv, block_upper, block_lower and
/// block_lower_inv, so their contents are part of the spline's interface.
template <int B, int D>
struct BlockSolveStorage {
    BlockArray<B>& block_inv;
    BlockArray<B>& block_upper;
    BlockArray<B>& block_lower;
    BlockArray<B>& block_lower_inv;
    RowMatrix<D>& block_rhs;
    RowMatrix<D>& block_solution;
};

/// Block forward elimination and back substitution of
///   L_k x_{k-1} + M_k x_k + U_k x_{k+1} = r_k,  k = 0..m-1,
/// with x_{-1} = start and x_m = end known.  `form(k)` returns the
/// KnotBlockRow of knot k.  On return:
///   block_lower[k] = L_k, block_upper[k] = U_k,
///   block_inv[k] = inverse of the eliminated diagonal block M'_k,
///   block_lower_inv[k-1] = (L_k * block_inv[k-1])^T, k = 1..m-1,
///   block_rhs rows Bk..Bk+B-1 = eliminated right-hand side r'_k,
///   block_solution rows Bk..Bk+B-1 = x_k.
/// Requires m >= 1.  Arrays are reallocated only when their size changes.
template <int B, int D, class Form>
void solveBlockTridiagonal(int m, Form&& form, const BlockRows<B, D>& start, const BlockRows<B, D>& end,
                           BlockSolveStorage<B, D> st) {
    st.block_upper.resize(m, B * B);
    st.block_inv.resize(m, B * B);
    st.block_lower.resize(m, B * B);
    st.block_lower_inv.resize(m - 1, B * B);
    st.block_rhs.resize(static_cast<Eigen::Index>(B) * m, D);

    // The previous knot's inverse, coupling and eliminated right-hand side
    // are kept as values: they are the very doubles just stored, so reusing
    // them changes no result and spares reloading the arrays.
    Block<B> previous_inv;
    Block<B> previous_upper;
    BlockRows<B, D> previous_rhs;
    for (int k = 0; k < m; ++k) {
        const KnotBlockRow<B, D> row = form(k);
        storeBlockTransposed<B>(st.block_lower, k, row.lower);
        storeBlockTransposed<B>(st.block_upper, k, row.upper);
        Block<B> diag = row.diag;
        BlockRows<B, D> rhs = row.rhs;

        if (k == 0) {
            rhs -= blockProduct<B>(row.lower, start);
        } else {
            const Block<B> x = blockProduct<B>(previous_inv, previous_upper);
            diag -= blockProduct<B>(row.lower, x);
            const BlockRows<B, D> y = blockProduct<B>(previous_inv, previous_rhs);
            rhs -= blockProduct<B>(row.lower, y);
        }
        if (k == m - 1) rhs -= blockProduct<B>(row.upper, end);

        const Block<B> inv = invertBlock<B>(diag);
        storeBlockTransposed<B>(st.block_inv, k, inv);
        if (k > 0) {
            const Block<B> multiplier = blockProduct<B>(row.lower, previous_inv);
            storeBlockTransposed<B>(st.block_lower_inv, k - 1, multiplier.transpose());
        }
        st.block_rhs.template middleRows<B>(static_cast<Eigen::Index>(B) * k) = rhs;
        previous_inv = inv;
        previous_upper = row.upper;
        previous_rhs = rhs;
    }

    st.block_solution.resize(static_cast<Eigen::Index>(B) * m, D);
    const auto rowsOf = [](int k) { return static_cast<Eigen::Index>(B) * k; };
    st.block_solution.template middleRows<B>(rowsOf(m - 1)) =
        blockMulRhs<B>(st.block_inv, m - 1, st.block_rhs.template middleRows<B>(rowsOf(m - 1)));
    for (int k = m - 2; k >= 0; --k) {
        const BlockRows<B, D> next = st.block_solution.template middleRows<B>(rowsOf(k + 1));
        const BlockRows<B, D> reduced =
            st.block_rhs.template middleRows<B>(rowsOf(k)) - blockMulRhs<B>(st.block_upper, k, next);
        st.block_solution.template middleRows<B>(rowsOf(k)) = blockMulRhs<B>(st.block_inv, k, reduced);
    }
}

// ---------------------------------------------------------------------------
// Kernels of the transposed solve.  The gradient pass solves A^T lambda = r
// with the factors solveBlockTridiagonal left behind.  Each kernel reads one
// stored block (row-major, as stored) and acts on B rows of D values, column
// by column, with fixed-size loops and no temporaries on the heap.  Y may be
// any writable expression with B rows (a block of rows of a work buffer or a
// value); it is taken by forwarding reference so that block expressions bind.

/// Y = B_e^T Z.  The B values of a column of Z are read before that column of
/// Y is written, so Y may be Z itself.
template <int B, class ZExpr, class YExpr>
MORVEL_BLOCK_INLINE
void blockMulT(const BlockArray<B>& blocks, Eigen::Index e, const Eigen::MatrixBase<ZExpr>& z, YExpr&& y) {
    static_assert(ZExpr::RowsAtCompileTime == B, "operand must have B rows");
    const double* b = blocks.row(e).data();
    for (Eigen::Index c = 0; c < z.cols(); ++c) {
        double col[B];
        for (int t = 0; t < B; ++t) col[t] = z(t, c);
        for (int r = 0; r < B; ++r) {
            double sum = b[r] * col[0];
            for (int t = 1; t < B; ++t) sum += b[B * t + r] * col[t];
            y(r, c) = sum;
        }
    }
}

/// Y -= B_e^T Z.  Y must not alias Z.
template <int B, class ZExpr, class YExpr>
MORVEL_BLOCK_INLINE
void blockSubMulT(const BlockArray<B>& blocks, Eigen::Index e, const Eigen::MatrixBase<ZExpr>& z, YExpr&& y) {
    static_assert(ZExpr::RowsAtCompileTime == B, "operand must have B rows");
    const double* b = blocks.row(e).data();
    for (Eigen::Index c = 0; c < z.cols(); ++c) {
        for (int r = 0; r < B; ++r) {
            double sum = b[r] * z(0, c);
            for (int t = 1; t < B; ++t) sum += b[B * t + r] * z(t, c);
            y(r, c) -= sum;
        }
    }
}

/// Y -= B_e Z (the block as stored, not transposed).  Y must not alias Z.
template <int B, class ZExpr, class YExpr>
MORVEL_BLOCK_INLINE
void blockSubMul(const BlockArray<B>& blocks, Eigen::Index e, const Eigen::MatrixBase<ZExpr>& z, YExpr&& y) {
    static_assert(ZExpr::RowsAtCompileTime == B, "operand must have B rows");
    const double* b = blocks.row(e).data();
    for (Eigen::Index c = 0; c < z.cols(); ++c) {
        for (int r = 0; r < B; ++r) {
            double sum = b[B * r] * z(0, c);
            for (int t = 1; t < B; ++t) sum += b[B * r + t] * z(t, c);
            y(r, c) -= sum;
        }
    }
}

/// B_e^T Z as a new value.
template <int B, class ZExpr>
MORVEL_BLOCK_INLINE
Eigen::Matrix<double, B, ZExpr::ColsAtCompileTime> blockMulTValue(const BlockArray<B>& blocks, Eigen::Index e,
                                                                  const Eigen::MatrixBase<ZExpr>& z) {
    Eigen::Matrix<double, B, ZExpr::ColsAtCompileTime> out;
    out.resize(B, z.cols());
    blockMulT<B>(blocks, e, z, out);
    return out;
}

/// Solves A^T lambda = r in place for the m inner knots of a system factored
/// by solveBlockTridiagonal; z holds r in B rows per knot on entry and lambda
/// on return.  With A = Low * Up (Low unit block lower bidiagonal with
/// L_{k+1} inv_k below the diagonal, Up block upper bidiagonal with the
/// eliminated diagonal blocks and U_k above it), A^T = Up^T Low^T: the forward
/// sweep solves Up^T y = r with block_inv and block_upper, the backward sweep
/// Low^T lambda = y with block_lower_inv, which already holds the transposed
/// multipliers.  Requires m >= 1 and factors from a build with m inner knots.
template <int B, int D>
void solveTransposedFactored(int m, const BlockArray<B>& block_inv, const BlockArray<B>& block_upper,
                             const BlockArray<B>& block_lower_inv, RowMatrix<D>& z) {
    const auto rowsOf = [](int e) { return static_cast<Eigen::Index>(B) * e; };
    blockMulT<B>(block_inv, 0, z.template middleRows<B>(0), z.template middleRows<B>(0));
    for (int e = 0; e + 1 < m; ++e) {
        blockSubMulT<B>(block_upper, e, z.template middleRows<B>(rowsOf(e)), z.template middleRows<B>(rowsOf(e + 1)));
        blockMulT<B>(block_inv, e + 1, z.template middleRows<B>(rowsOf(e + 1)),
                     z.template middleRows<B>(rowsOf(e + 1)));
    }
    for (int e = m - 2; e >= 0; --e) {
        blockSubMul<B>(block_lower_inv, e, z.template middleRows<B>(rowsOf(e + 1)),
                       z.template middleRows<B>(rowsOf(e)));
    }
}

}  // namespace Morvel
