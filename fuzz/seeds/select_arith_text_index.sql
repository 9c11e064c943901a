SELECT name, n * 2 AS d FROM t WHERE SEARCH('lamp', typo = 1) ORDER BY BM25_NORM(body, 'lamp', 1.2) DESC
